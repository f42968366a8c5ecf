#include "clients/attachments.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/record.h"
#include "platform/paths.h"

namespace tarvik::clients {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;

// The stored copies' names are the program's own, so only a full disk is worth a code.
AppError errno_error() {
    const int sys_err = errno;
    AppError e = io_error(std::strerror(sys_err));
    if (sys_err == ENOSPC || sys_err == EDQUOT) return std::move(e).with(err::disk_full);
    return e;
}

AppError too_large(std::int64_t length) {
    return validation_error(
        fmt::format("файл слишком большой ({} МБ, максимум {} МБ)", length / kMiB, kAttachmentLimit / kMiB));
}

AppError missing_copy(const Attachment& a) {
    return not_found(fmt::format("файл вложения {} отсутствует на диске", a.file_name), "attachment_files");
}

// Closes the descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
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
    TRY(check_attachment_entity(entity_type));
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

// Opens a stored copy folder by folder from the data folder, following no link on the way:
// neither the row's texts nor a folder or copy replaced by a link on disk lead anywhere but
// into the attachments store. A missing one, a link and anything but a regular file count as
// missing.
Result<Fd> open_copy(const fs::path& data_dir, const Attachment& a) {
    TRY(checked_copy_path(data_dir, a.entity_type, a.stored_name));
    Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::unexpected(errno_error());
    for (const std::string& part : {std::string("attachments"), a.entity_type}) {
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(missing_copy(a));
            return std::unexpected(errno_error());
        }
        dir = std::move(next);
    }
    Fd fd(::openat(dir.get(), a.stored_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(missing_copy(a));
        return std::unexpected(errno_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(missing_copy(a));
    return fd;
}

Result<std::string> read_copy(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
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

// A new file that cannot already exist (its name is a fresh UUID) and is never a link; 0600
// whatever the umask.
Result<Fd> create_copy(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(errno_error());
    if (::fchmod(fd.get(), 0600) != 0) {
        auto e = errno_error();
        ::unlink(p.c_str());
        return std::unexpected(e);
    }
    return fd;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The source path as a message shows it: a NUL byte, which no path on disk can hold, visibly.
std::string shown_path(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// Where an open descriptor's file lies, as the system resolved it when it was opened.
Result<fs::path> opened_path(const Fd& fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd.get()), ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    return p;
}

// Whether the file is one of the data folder's own under another name: a hard link keeps no
// trace of where else it lies, so only a file with more than one name is looked for there.
bool another_name_of_own_file(const fs::path& own, const struct stat& st) {
    if (st.st_nlink < 2) return false;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(own, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_dev == st.st_dev &&
            entry.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// Opens a file the window's dialog chose. The file itself may not be a link (one that appears
// meanwhile is not followed either); links in its folders are followed by the system, so where
// the opened file really lies is judged after the open: the application-data folder holds the
// database, the keys and the configuration, and /proc, /sys and /dev are the running system
// itself, never a user's document.
Result<Fd> open_chosen(const fs::path& data_dir, const fs::path& source, struct stat& st) {
    const std::string text = source.string();
    auto refused = [&] {
        return std::unexpected(validation_error(fmt::format("файл не найден: {}", shown_path(text))));
    };
    // The system would read the path only up to the NUL, while the name comes from the whole text.
    if (text.find('\0') != std::string::npos || !source.is_absolute()) return refused();
    Fd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return refused();
        return std::unexpected(errno_error());
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
    // Only a regular file is copied: a device, a pipe or a folder never is.
    if (!S_ISREG(st.st_mode)) return refused();
    // The same file systems mounted somewhere else.
    struct statfs sfs {};
    if (::fstatfs(fd.get(), &sfs) == 0 && (sfs.f_type == PROC_SUPER_MAGIC || sfs.f_type == SYSFS_MAGIC))
        return refused();
    fs::path real = TRY(opened_path(fd));
    for (const char* system : {"/proc", "/sys", "/dev"})
        if (inside(system, real)) return refused();
    std::error_code ec;
    fs::path own = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) return std::unexpected(io_error(ec.message()));
    if (inside(own, real) || another_name_of_own_file(own, st))
        return std::unexpected(validation_error(
            fmt::format("файл из папки данных программы нельзя вложить: {}", shown_path(text))));
    if (st.st_size > kAttachmentLimit) return std::unexpected(too_large(st.st_size));
    return fd;
}

// Decides the names of a new copy and writes it through `write` into a temporary file beside
// its place, which it takes only once complete: a copy cut short never bears a stored name.
template <class Write>
Result<StagedAttachment> stage_copy(const fs::path& data_dir, std::string_view entity_type,
                                    std::string_view name_for_extension, Write&& write) {
    StagedAttachment c;
    std::string ext = attachment_extension(name_for_extension);
    c.mime = mime_for_extension(ext);
    c.kind = c.mime.starts_with("image/") ? "image" : "file";
    c.record_uid = uuid_v4();
    c.stored_name = ext.empty() ? c.record_uid : c.record_uid + "." + ext;
    c.entity_type = std::string(entity_type);
    TRY(make_private_dir(data_dir / "attachments"));
    TRY(make_private_dir(attachments_dir(data_dir, entity_type)));
    fs::path target = TRY(checked_copy_path(data_dir, entity_type, c.stored_name));
    OwnedFile part(target.parent_path() / ("." + c.stored_name + ".part"));
    {
        Fd dst = TRY(create_copy(part.path()));
        c.size_bytes = TRY(write(dst));
        if (!dst.close()) return std::unexpected(errno_error());
    }
    if (::rename(part.path().c_str(), target.c_str()) != 0) return std::unexpected(errno_error());
    part.release();
    c.copy = OwnedFile(target);
    return c;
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
    auto st = TRY(db.query(fmt::format("SELECT {} FROM attachments WHERE id = ?1", db::columns<Attachment>()), id));
    if (!TRY(st.step())) return std::unexpected(not_found(fmt::format("вложение {}", id), "attachments", id));
    return db::read_row<Attachment>(st);
}

OwnedFile& OwnedFile::operator=(OwnedFile&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) remove_quietly(path_);
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

OwnedFile::~OwnedFile() {
    if (!path_.empty()) remove_quietly(path_);
}

Result<ChosenSource> check_chosen_file(const fs::path& data_dir, const fs::path& path) {
    struct stat st {};
    TRY(open_chosen(data_dir, path, st));
    return ChosenSource{path, file_name_of_path(path.string()), static_cast<std::int64_t>(st.st_size)};
}

Result<StagedAttachment> stage_attachment(const fs::path& data_dir, const AttachmentInput& in, const fs::path& chosen) {
    TRY(check_attachment_entity(in.entity_type));
    struct stat st {};
    Fd src = TRY(open_chosen(data_dir, chosen, st));
    auto copy_source = [&](Fd& dst) -> Result<std::int64_t> {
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
        return total;
    };
    const std::string name = file_name_of_path(chosen.string());
    StagedAttachment staged = TRY(stage_copy(data_dir, in.entity_type, name, copy_source));
    staged.entity_id = in.entity_id;
    staged.sync_enabled = in.sync_enabled;
    staged.display_name = trim_white(in.file_name);
    if (staged.display_name.empty()) staged.display_name = name;
    return staged;
}

Result<StagedAttachment> stage_attachment_bytes(const fs::path& data_dir, const AttachmentBytesInput& in) {
    TRY(check_attachment_entity(in.entity_type));
    auto bytes = base64_decode(in.data_base64);
    if (!bytes)
        return std::unexpected(validation_error(fmt::format("некорректные данные файла (base64): {}", bytes.error().message)));
    if (static_cast<std::int64_t>(bytes->size()) > kAttachmentLimit)
        return std::unexpected(too_large(static_cast<std::int64_t>(bytes->size())));
    auto write_bytes = [&](Fd& dst) -> Result<std::int64_t> {
        if (!write_all(dst.get(), bytes->data(), bytes->size())) return std::unexpected(errno_error());
        return static_cast<std::int64_t>(bytes->size());
    };
    StagedAttachment staged = TRY(stage_copy(data_dir, in.entity_type, in.file_name, write_bytes));
    staged.entity_id = in.entity_id;
    staged.sync_enabled = in.sync_enabled;
    staged.display_name = trim_white(in.file_name);
    if (staged.display_name.empty()) staged.display_name = staged.stored_name;
    return staged;
}

// What an attachment's audit entry records of it.
static json::Json attachment_audit_changes(const Attachment& a) {
    return json::Json{{"entity_type", a.entity_type},
                      {"entity_id", a.entity_id},
                      {"file_name", a.file_name},
                      {"size_bytes", a.size_bytes}};
}

Result<Attachment> insert_attachment(db::Db& db, StagedAttachment& s, const AuditActor& actor) {
    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    Attachment row;
    row.record_uid = s.record_uid;
    row.entity_type = s.entity_type;
    row.entity_id = s.entity_id;
    row.file_name = s.display_name;
    row.stored_name = s.stored_name;
    row.mime = s.mime;
    row.size_bytes = s.size_bytes;
    row.kind = s.kind;
    row.sync_enabled = s.sync_enabled;
    row.created_at = now;
    row.updated_at = now;
    std::int64_t id = TRY(db::insert_row(db, row));
    Attachment a = TRY(fetch_attachment(db, id));
    TRY(write_audit_entry(db, actor, "attachment", std::to_string(id), "create", attachment_audit_changes(a)));
    TRY(tx.commit());
    s.copy.release();
    return a;
}

void make_attachments_private(const fs::path& data_dir) {
    auto warn = [](const Status& st) {
        if (!st) log_warn("attachments: {}", st.error().display());
    };
    std::error_code ec;
    fs::path root = data_dir / "attachments";
    if (!fs::is_directory(root, ec)) return;
    warn(make_private_dir(root));
    for (const char* entity_type : {"client", "lead"}) {
        fs::path dir = attachments_dir(data_dir, entity_type);
        if (!fs::is_directory(dir, ec)) continue;
        warn(make_private_dir(dir));
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code e2;
            // A link is no copy of ours; what it leads to is not ours to change.
            if (it->is_symlink(e2) || e2) continue;
            warn(make_private_file(it->path()));
        }
    }
}

Result<std::vector<Attachment>> list_attachments(db::Db& db, std::string_view entity_type, std::int64_t entity_id) {
    TRY(check_attachment_entity(entity_type));
    auto st = TRY(db.query(fmt::format("SELECT {} FROM attachments WHERE entity_type = ?1 AND entity_id = ?2\n"
                                       "ORDER BY created_at DESC, id DESC",
                                       db::columns<Attachment>()),
                           entity_type, entity_id));
    return db::read_rows<Attachment>(st);
}

Status delete_attachment(db::Db& db, const fs::path& data_dir, std::int64_t id, const AuditActor& actor) {
    auto tx = TRY(db::Transaction::begin(db));
    Attachment a = TRY(fetch_attachment(db, id));
    TRY(db.execute("DELETE FROM attachments WHERE id = ?1", id));
    TRY(write_audit_entry(db, actor, "attachment", std::to_string(id), "delete", attachment_audit_changes(a)));
    TRY(tx.commit());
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
    // Every other column is fixed: the update writes only the flag and the time.
    Attachment change;
    change.id = id;
    change.sync_enabled = enabled;
    change.updated_at = now_rfc3339();
    if (TRY(db::update_row(db, change)) == 0) return std::unexpected(not_found(fmt::format("вложение {}", id), "attachments", id));
    Attachment a = TRY(fetch_attachment(db, id));
    TRY(tx.commit());
    return a;
}

Result<AttachmentData> read_attachment(const fs::path& data_dir, const Attachment& a) {
    Fd fd = TRY(open_copy(data_dir, a));
    std::string bytes = TRY(read_copy(fd));
    return AttachmentData{base64_encode(bytes), a.mime};
}

Result<fs::path> attachment_copy_path(db::Db& db, const fs::path& data_dir, std::int64_t id) {
    Attachment a = TRY(fetch_attachment(db, id));
    fs::path p = TRY(checked_copy_path(data_dir, a.entity_type, a.stored_name));
    // Reached without a link on the way, as reading it would be.
    TRY(open_copy(data_dir, a));
    return p;
}

}  // namespace tarvik::clients
