#include "clients/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "clients/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "core/time.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "users/text.h"

namespace tarvik::clients {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;

AppError errno_error() { return io_error(std::strerror(errno)); }

AppError too_large(std::int64_t length) {
    return validation_error(
        fmt::format("файл слишком большой ({} МБ, максимум {} МБ)", length / kMiB, kAttachmentLimit / kMiB));
}

AppError missing_copy(const Attachment& a) {
    return not_found(fmt::format("файл вложения {} отсутствует на диске", a.file_name));
}

// Closes the descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Close reporting the error, for a file just written.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A stored name is what add made of it: the UUID, optionally a dot and a short extension.
bool plausible_stored_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool inside(const fs::path& root, const fs::path& p) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() && q != p.end();
}

// The path of a stored copy, refused unless it resolves (links followed) inside the
// attachments folder: the row's texts are never trusted to name a place on disk.
Result<fs::path> checked_copy_path(const fs::path& data_dir, std::string_view entity_type,
                                   std::string_view stored_name) {
    TRY_VOID(check_attachment_entity(entity_type));
    if (!plausible_stored_name(stored_name))
        return std::unexpected(validation_error(fmt::format("недопустимое имя файла вложения: {}", stored_name)));
    fs::path root = data_dir / "attachments";
    fs::path p = attachment_file_path(data_dir, entity_type, stored_name);
    std::error_code ec;
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    if (!inside(real_root, real))
        return std::unexpected(validation_error(fmt::format("недопустимое имя файла вложения: {}", stored_name)));
    return p;
}

// Reads a stored copy; a missing one, a link in its place or anything but a regular file
// counts as missing.
Result<std::string> read_copy(const fs::path& p, const Attachment& a) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(missing_copy(a));
        return std::unexpected(errno_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(missing_copy(a));
    if (st.st_size > kAttachmentLimit) return std::unexpected(too_large(st.st_size));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(out.size()) > kAttachmentLimit)
            return std::unexpected(too_large(static_cast<std::int64_t>(out.size())));
    }
    return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new file that cannot already exist (its name is a fresh UUID) and is never a link.
Result<Fd> create_copy(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(errno_error());
    return fd;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// What both add commands decide about a new copy before they write it.
struct NewCopy {
    std::string record_uid;
    std::string stored_name;
    std::string mime;
    std::string kind;
    fs::path path;
};

Result<NewCopy> prepare_copy(const fs::path& data_dir, std::string_view entity_type,
                             std::string_view name_for_extension) {
    NewCopy c;
    std::string ext = attachment_extension(name_for_extension);
    c.mime = mime_for_extension(ext);
    c.kind = c.mime.starts_with("image/") ? "image" : "file";
    c.record_uid = platform::uuid_v4();
    c.stored_name = ext.empty() ? c.record_uid : c.record_uid + "." + ext;
    std::error_code ec;
    fs::create_directories(attachments_dir(data_dir, entity_type), ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    c.path = TRY(checked_copy_path(data_dir, entity_type, c.stored_name));
    return c;
}

// The row of a copy already on disk; when the row cannot be written and read back, the copy
// is removed so nothing is left without a row.
Result<Attachment> insert_row(db::Db& db, const NewCopy& copy, std::string_view entity_type, std::int64_t entity_id,
                              std::string_view display_name, std::int64_t size, bool sync_enabled) {
    auto row = [&]() -> Result<Attachment> {
        auto tx = TRY(db::Transaction::begin(db));
        std::string now = now_rfc3339();
        TRY_VOID(db.execute(
            "INSERT INTO attachments (record_uid, entity_type, entity_id, file_name, stored_name, mime, size_bytes,\n"
            "                         kind, sync_enabled, created_at, updated_at)\n"
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            copy.record_uid, entity_type, entity_id, display_name, copy.stored_name, copy.mime, size, copy.kind,
            sync_enabled, now, now));
        Attachment a = TRY(fetch_attachment(db, db.last_insert_rowid()));
        TRY_VOID(tx.commit());
        return a;
    }();
    if (!row) remove_quietly(copy.path);
    return row;
}

}  // namespace

Result<fs::path> resolve_data_dir(const AppState& s) {
    if (!s.db_path.empty()) {
        std::error_code ec;
        fs::path dir = fs::absolute(s.db_path, ec).parent_path();
        if (!ec) return dir;
    }
    auto dir = platform::app_data_dir();
    if (!dir)
        return std::unexpected(
            config_error(fmt::format("не удалось определить каталог данных: {}", dir.error().message)));
    return *dir;
}

fs::path attachments_dir(const fs::path& data_dir, std::string_view entity_type) {
    return data_dir / "attachments" / fs::path(std::string(entity_type));
}

fs::path attachment_file_path(const fs::path& data_dir, std::string_view entity_type, std::string_view stored_name) {
    return attachments_dir(data_dir, entity_type) / fs::path(std::string(stored_name));
}

Status check_attachment_entity(std::string_view entity_type) {
    if (entity_type == "client" || entity_type == "lead") return {};
    return std::unexpected(validation_error(fmt::format("недопустимый тип сущности вложения: {}", entity_type)));
}

std::string attachment_extension(std::string_view name) {
    if (!is_valid_utf8(name)) return {};
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext;
    for (char c : name.substr(dot + 1)) {
        if (c >= 'A' && c <= 'Z')
            ext.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            ext.push_back(c);
    }
    if (ext.size() > kExtensionLimit) return {};
    return ext;
}

std::string mime_for_extension(std::string_view ext) {
    struct Entry {
        std::string_view ext, mime;
    };
    static constexpr Entry kTable[] = {
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"bmp", "image/bmp"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"json", "application/json"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"zip", "application/zip"},
    };
    for (const auto& e : kTable)
        if (e.ext == ext) return std::string(e.mime);
    return "application/octet-stream";
}

std::string file_name_of_path(std::string_view path) {
    std::string name = fs::path(std::string(path)).filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "file";
    return name;
}

Result<Attachment> fetch_attachment(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM attachments WHERE id = ?1", kAttachmentColumns), id));
    if (!TRY(st.step())) return std::unexpected(not_found(fmt::format("вложение {}", id)));
    return Attachment::from_row(st);
}

Result<Attachment> add_attachment(db::Db& db, const fs::path& data_dir, const AttachmentInput& in) {
    TRY_VOID(check_attachment_entity(in.entity_type));
    auto not_a_file = [&] { return validation_error(fmt::format("файл не найден: {}", in.source_path)); };
    // Only a regular file is copied: a link could lead anywhere, a device or a pipe never ends.
    struct stat lst {};
    if (::lstat(in.source_path.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) return std::unexpected(not_a_file());
    Fd src(::open(in.source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!src.ok()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_a_file());
        return std::unexpected(errno_error());
    }
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return std::unexpected(errno_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file());
    if (st.st_size > kAttachmentLimit) return std::unexpected(too_large(st.st_size));

    NewCopy copy = TRY(prepare_copy(data_dir, in.entity_type, file_name_of_path(in.source_path)));
    auto copied = [&]() -> Result<std::int64_t> {
        Fd dst = TRY(create_copy(copy.path));
        std::int64_t total = 0;
        char buf[65536];
        while (true) {
            ssize_t n = ::read(src.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_error());
            }
            if (n == 0) break;
            total += n;
            // The file may have grown since it was measured: never copy past the limit.
            if (total > kAttachmentLimit) return std::unexpected(too_large(total));
            if (!write_all(dst.get(), buf, static_cast<std::size_t>(n))) return std::unexpected(errno_error());
        }
        if (!dst.close()) return std::unexpected(errno_error());
        return total;
    }();
    if (!copied) {
        remove_quietly(copy.path);
        return std::unexpected(std::move(copied.error()));
    }
    std::string display = users::trim_white(in.file_name);
    if (display.empty()) display = file_name_of_path(in.source_path);
    return insert_row(db, copy, in.entity_type, in.entity_id, display, *copied, in.sync_enabled);
}

Result<Attachment> add_attachment_bytes(db::Db& db, const fs::path& data_dir, const AttachmentBytesInput& in) {
    TRY_VOID(check_attachment_entity(in.entity_type));
    auto bytes = base64_decode(in.data_base64);
    if (!bytes)
        return std::unexpected(validation_error(fmt::format("некорректные данные файла (base64): {}", bytes.error())));
    if (static_cast<std::int64_t>(bytes->size()) > kAttachmentLimit)
        return std::unexpected(too_large(static_cast<std::int64_t>(bytes->size())));
    NewCopy copy = TRY(prepare_copy(data_dir, in.entity_type, in.file_name));
    auto written = [&]() -> Status {
        Fd dst = TRY(create_copy(copy.path));
        if (!write_all(dst.get(), bytes->data(), bytes->size()) || !dst.close()) return std::unexpected(errno_error());
        return {};
    }();
    if (!written) {
        remove_quietly(copy.path);
        return std::unexpected(std::move(written.error()));
    }
    std::string display = users::trim_white(in.file_name);
    if (display.empty()) display = copy.stored_name;
    return insert_row(db, copy, in.entity_type, in.entity_id, display, static_cast<std::int64_t>(bytes->size()),
                      in.sync_enabled);
}

Result<std::vector<Attachment>> list_attachments(db::Db& db, std::string_view entity_type, std::int64_t entity_id) {
    TRY_VOID(check_attachment_entity(entity_type));
    auto st = TRY(db.query(fmt::format("SELECT {} FROM attachments WHERE entity_type = ?1 AND entity_id = ?2\n"
                                       "ORDER BY created_at DESC, id DESC",
                                       kAttachmentColumns),
                           entity_type, entity_id));
    std::vector<Attachment> out;
    while (TRY(st.step())) out.push_back(TRY(Attachment::from_row(st)));
    return out;
}

Status delete_attachment(db::Db& db, const fs::path& data_dir, std::int64_t id) {
    Attachment a = TRY(fetch_attachment(db, id));
    TRY_VOID(db.execute("DELETE FROM attachments WHERE id = ?1", id));
    // The row is gone for good; what remains is tidying the disk, which cannot undo it.
    auto path = checked_copy_path(data_dir, a.entity_type, a.stored_name);
    if (!path) {
        log_warn("attachment {}: copy left in place: {}", id, path.error().display());
        return {};
    }
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(*path, ec)) && !fs::remove(*path, ec) && ec)
        log_warn("attachment {}: could not remove its copy: {}", id, ec.message());
    return {};
}

Result<Attachment> set_attachment_sync(db::Db& db, std::int64_t id, bool enabled) {
    auto tx = TRY(db::Transaction::begin(db));
    int changed = TRY(db.execute("UPDATE attachments SET sync_enabled = ?1, updated_at = ?2 WHERE id = ?3", enabled,
                                 now_rfc3339(), id));
    if (changed == 0) return std::unexpected(not_found(fmt::format("вложение {}", id)));
    Attachment a = TRY(fetch_attachment(db, id));
    TRY_VOID(tx.commit());
    return a;
}

Result<AttachmentData> read_attachment(db::Db& db, const fs::path& data_dir, std::int64_t id) {
    Attachment a = TRY(fetch_attachment(db, id));
    fs::path p = TRY(checked_copy_path(data_dir, a.entity_type, a.stored_name));
    std::string bytes = TRY(read_copy(p, a));
    return AttachmentData{base64_encode(bytes), a.mime};
}

Result<fs::path> attachment_copy_path(db::Db& db, const fs::path& data_dir, std::int64_t id) {
    Attachment a = TRY(fetch_attachment(db, id));
    fs::path p = TRY(checked_copy_path(data_dir, a.entity_type, a.stored_name));
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::unexpected(missing_copy(a));
    return p;
}

}  // namespace tarvik::clients
