/*
 * Writes export files into a folder beside the database and hands one back only to the user
 * recorded as its last maker. save_user_export writes through save_export and then notes the maker
 * in the application state's locked map, keyed by the bare file name. read_user_export asks that
 * map before it touches the disk, so a file without an entry cannot be downloaded even when it
 * exists. Both directions check the name first and then work in the resolved folder.
 */
#include "docs/exports.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "state/app_state.h"

namespace tarvik::docs {

std::string export_file_stamp(SysTime t) {
    std::string s = format_rfc3339(t);
    // The ranges are spelled out so that the result does not depend on the locale. The colons of
    // the time and the plus sign of the offset are what this replaces.
    for (char& ch : s) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '.' || ch == '_';
        if (!keep) ch = '-';
    }
    return s;
}

std::string export_file_stamp() { return export_file_stamp(std::chrono::system_clock::now()); }

std::filesystem::path exports_dir(const std::filesystem::path& db_path) {
    std::filesystem::path parent = db_path.parent_path();
    // A bare "shop.db" has an empty parent, so the folder becomes "./exports".
    if (parent.empty()) parent = ".";
    return parent / "exports";
}

namespace {

// The backslash is refused too, although Linux allows it in names. A NUL would cut the name short
// in system calls.
bool bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name)
        if (ch == '/' || ch == '\\' || ch == '\0') return false;
    return true;
}

}  // namespace

Result<std::string> save_export(const std::filesystem::path& db_path, std::string_view file_name,
                                std::string_view bytes) {
    // Checked before the folder is made, so a refused name leaves nothing on disk.
    if (!bare_file_name(file_name))
        return std::unexpected(validation_error("недопустимое имя файла экспорта"));
    const std::filesystem::path dir = exports_dir(db_path);
    TRY(make_private_dir(dir));
    // The name may not lead anywhere but into the folder itself, also through a link to it.
    std::error_code ec;
    // Links in the folder's own path are resolved here, so the parent comparison below works on
    // the real location.
    const auto real_dir = std::filesystem::weakly_canonical(dir, ec);
    if (ec) return std::unexpected(file_error("папка экспорта недоступна: " + ec.message(), dir, ec.value(), true));
    const std::filesystem::path target = real_dir / std::filesystem::path(std::string(file_name));
    if (target.parent_path() != real_dir)
        return std::unexpected(validation_error("недопустимое имя файла экспорта"));
    TRY(write_file_atomic(target, bytes, 0600));
    // The database path may hold bytes that are not UTF-8. The result is text to show and can then
    // differ from the path written.
    return repair_utf8(target.string());
}

Result<std::string> save_user_export(const AppState& s, std::optional<std::int64_t> user, std::string_view file_name,
                                     std::string_view bytes) {
    // A failed write returns here, so the earlier maker stays recorded for the earlier file.
    auto path = TRY(save_export(s.db_path, file_name, bytes));
    if (s.export_makers) {
        // Without a user the entry is erased, otherwise the previous maker could download the new
        // content.
        auto makers = s.export_makers->lock();
        // A file written again belongs to whoever wrote it last.
        if (user)
            (*makers)[std::string(file_name)] = *user;
        else
            makers->erase(std::string(file_name));
    }
    return path;
}

namespace {

std::string download_type(std::string_view name) {
    const std::string lower = ascii_lower(name);
    if (lower.ends_with(".pdf")) return "application/pdf";
    if (lower.ends_with(".xlsx")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (lower.ends_with(".csv")) return "text/csv; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace

Result<ExportDownload> read_user_export(const AppState& s, std::int64_t user, std::string_view file_name) {
    // Every refusal gives the same answer, so a caller cannot tell another user's file from one
    // that does not exist.
    const auto missing = [&] { return std::unexpected(not_found("файл не найден", "files")); };
    if (!bare_file_name(file_name) || !s.export_makers) return missing();
    {
        // The lock covers only the lookup and is released before the file is read.
        auto makers = s.export_makers->lock();
        auto it = makers->find(std::string(file_name));
        if (it == makers->end() || it->second != user) return missing();
    }
    std::error_code ec;
    const auto dir = std::filesystem::weakly_canonical(exports_dir(s.db_path), ec);
    if (ec) return missing();
    const std::filesystem::path target = dir / std::filesystem::path(std::string(file_name));
    // symlink_status looks at the entry itself, so a link fails the regular file test even when it
    // points to a regular file.
    if (target.parent_path() != dir || !std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec)))
        return missing();
    std::ifstream in(target, std::ios::binary);
    if (!in) return missing();
    ExportDownload d{std::string(file_name), download_type(file_name),
                     std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
    if (in.bad()) return fail(ErrorKind::Io, "не удалось прочитать файл экспорта");
    return d;
}

std::string attachment_disposition(std::string_view file_name) {
    std::string ascii, encoded;
    // "Заказ.pdf" gives "_____.pdf" as the ASCII name and "%D0%97%D0%B0%D0%BA%D0%B0%D0%B7.pdf" as
    // the encoded one. Quotes and line breaks are replaced as well, so a name cannot end the
    // header value early. The bytes are unsigned so that the range tests and the hex digits work
    // above 127.
    for (unsigned char c : file_name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        // One stand-in per character, not per byte of it.
        if (plain)
            ascii += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80)
            ascii += '_';
        if (plain)
            encoded += static_cast<char>(c);
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, encoded);
}

}  // namespace tarvik::docs
