#include "docs/exports.h"

#include <system_error>

#include "core/files.h"
#include "core/text.h"

namespace tarvik::docs {

std::string export_file_stamp(SysTime t) {
    std::string s = format_rfc3339(t);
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
    if (parent.empty()) parent = ".";
    return parent / "exports";
}

namespace {

bool bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name)
        if (ch == '/' || ch == '\\' || ch == '\0') return false;
    return true;
}

}  // namespace

Result<std::string> save_export(const std::filesystem::path& db_path, std::string_view file_name,
                                std::string_view bytes) {
    if (!bare_file_name(file_name))
        return std::unexpected(validation_error("недопустимое имя файла экспорта"));
    const std::filesystem::path dir = exports_dir(db_path);
    TRY(make_private_dir(dir));
    // The name may not lead anywhere but into the folder itself, also through a link to it.
    std::error_code ec;
    const auto real_dir = std::filesystem::weakly_canonical(dir, ec);
    if (ec) return fail(ErrorKind::Io, "папка экспорта недоступна: " + ec.message());
    const std::filesystem::path target = real_dir / std::filesystem::path(std::string(file_name));
    if (target.parent_path() != real_dir)
        return std::unexpected(validation_error("недопустимое имя файла экспорта"));
    TRY(write_file_atomic(target, bytes, 0600));
    return repair_utf8(target.string());
}

}  // namespace tarvik::docs
