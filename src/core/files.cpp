/*
 * Replaces files whole, reads them with or without a size bound, and narrows access to files and
 * folders. Most failed system calls on a file's content go through file_error, which picks the
 * user's code from the errno value. write_file_atomic, is_unfinished_write and
 * remove_unfinished_writes share one temporary name pattern, so a change to the pattern must be
 * made in both the writer and the recogniser, or leftovers of a killed write stay behind.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/random.h"

namespace tarvik {

namespace {
// errno is copied before anything else here can change it. Callers build the error before they
// close or unlink, since those calls may overwrite errno too.
std::unexpected<AppError> errno_error(const std::filesystem::path& p, bool writing) {
    const int err = errno;
    return std::unexpected(file_error(std::strerror(err), p, err, writing));
}

std::unexpected<AppError> private_error(const std::filesystem::path& p, int err) {
    return fail(ErrorKind::Io, fmt::format("не удалось закрыть доступ к {}: {}", p.string(), std::strerror(err)));
}

// Closes the descriptor on every path out.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

AppError file_error(std::string message, const std::filesystem::path& path, int sys_err, bool writing) {
    AppError e = io_error(std::move(message));
    // The page gets only the last component: "a.db" for "/data/a.db".
    const std::string shown = path.filename().string();
    switch (sys_err) {
        case ENOSPC:
        case EDQUOT: return std::move(e).with(err::disk_full);
        case EACCES:
        case EPERM:
        case EROFS: return std::move(e).with(err::file_no_access, {{"path", shown}});
        // The direction matters only here; the causes above give the same code for a read and a
        // write.
        default: return std::move(e).with(writing ? err::file_cannot_write : err::file_cannot_open, {{"path", shown}});
    }
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    auto dir = path.parent_path();
    // A bare file name has an empty parent. The temporary file must share the target's folder,
    // because rename does not work across file systems.
    if (dir.empty()) dir = ".";
    auto tmp = dir / ("." + path.filename().string() + "." + random_hex(6) + ".tmp");
    // O_EXCL fails on a name that already exists, even a symbolic link, instead of writing through
    // it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno_error(path, true);
    auto cleanup = [&] {
        ::close(fd);
        ::unlink(tmp.c_str());
    };
    // The umask may have narrowed the mode; a wider one than asked is never wanted either.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        auto e = errno_error(path, true);
        cleanup();
        return e;
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto e = errno_error(path, true);
            cleanup();
            return e;
        }
        // write may take fewer bytes than it was given, so the loop goes on with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on a file with missing content.
    if (::fsync(fd) != 0) {
        auto e = errno_error(path, true);
        cleanup();
        return e;
    }
    // close can report a late write error. cleanup is not used from here on, because it would
    // close the descriptor a second time, and the number may already belong to another file.
    if (::close(fd) != 0) {
        auto e = errno_error(path, true);
        ::unlink(tmp.c_str());
        return e;
    }
    // Here the temporary file is complete and the target still has its old content. A kill at this
    // point leaves the file that remove_unfinished_writes looks for.
    if (fault_at("write.before_rename")) {
        ::unlink(tmp.c_str());
        return fail(ErrorKind::Io, "сбой перед заменой файла");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto e = errno_error(path, true);
        ::unlink(tmp.c_str());
        return e;
    }
    // Make the rename itself durable.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

bool is_unfinished_write(std::string_view name) {
    // "." + the target's name + "." + twelve hex digits + ".tmp", as write_file_atomic names it.
    constexpr std::size_t kHex = 12;
    // The shortest match has 19 characters, such as ".a.0123456789ab.tmp". Checking the length
    // first keeps the index arithmetic below from going under zero.
    if (name.size() < 1 + 1 + 1 + kHex + 4 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    std::string_view hex = name.substr(name.size() - 4 - kHex, kHex);
    if (name[name.size() - 4 - kHex - 1] != '.') return false;
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::size_t> remove_unfinished_writes(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::size_t{0};
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", dir.string(), ec.message()));
    std::size_t removed = 0;
    for (const auto& entry : it) {
        std::error_code e2;
        // A folder that happens to have such a name is passed over.
        if (!is_unfinished_write(entry.path().filename().string()) || !entry.is_regular_file(e2)) continue;
        if (!std::filesystem::remove(entry.path(), e2) || e2)
            return fail(ErrorKind::Io, fmt::format("не удалось удалить {}: {}", entry.path().string(), e2.message()));
        ++removed;
    }
    return removed;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return fail(ErrorKind::Io, std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) return errno_error(path, false);
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss and not on in, so it comes back as an empty string and
    // not as an error.
    if (in.bad()) return errno_error(path, false);
    return ss.str();
}

Result<std::string> read_settings_file(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a pipe that no one writes to returns at once instead of waiting.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_error(path, false);
    FdCloser closer{fd};
    struct stat st {};
    // The checks look at the open descriptor, so they hold for the very file that is read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return errno_error(path, false);
    if (S_ISDIR(st.st_mode)) return fail(ErrorKind::Io, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Io, "не обычный файл");
    auto too_large = [&] { return fail(ErrorKind::Io, fmt::format("больше {} байт", limit)); };
    // Refused before reserve, so a huge reported size never leads to a huge allocation.
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
    // Reading stops one byte past the limit: a file that grows meanwhile, or one whose size
    // the system does not report, is caught without reading it all.
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (out.size() <= limit) {
        // With a limit of 10 and 10 bytes read, one more byte is asked for: end of file returns
        // the text, while an eleventh byte ends the loop as too large.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(path, false);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return too_large();
}

Status make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            file_error(fmt::format("не удалось создать каталог {}: {}", dir.string(), ec.message()), dir, ec.value(), true));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return private_error(dir, errno);
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return private_error(dir, errno);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so these are cleared too. A
    // folder already at 0700 is not touched.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return private_error(dir, errno);
    return {};
}

Status make_private_file(const std::filesystem::path& path, bool create) {
    if (create) {
        // The mode given here is narrowed by the umask; the fchmod settles it.
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            FdCloser closer{fd};
            if (::fchmod(fd, 0600) != 0) return private_error(path, errno);
            return {};
        }
        // EEXIST means the file is already there, and it is handled below like any existing one.
        if (errno != EEXIST) return private_error(path, errno);
    }
    // An existing file is never opened here: closing any descriptor of a database file drops
    // every lock this process holds on it, under the feet of an open connection.
    struct stat st {};
    // lstat does not follow a link, so a link counts as not regular and its target keeps its mode.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && !create) return {};
        return private_error(path, errno);
    }
    if (!S_ISREG(st.st_mode)) return {};
    // An existing file keeps its owner's bits, so one its owner made read-only stays so.
    mode_t want = st.st_mode & 0700;
    // For example, 0644 becomes 0600 and 0444 becomes 0400, while 0600 needs no call.
    if ((st.st_mode & 07777) != want && ::chmod(path.c_str(), want) != 0) return private_error(path, errno);
    return {};
}

}  // namespace tarvik
