/*
 * Gives tests guards over things outside their own objects: a lock between processes, the umask, a
 * temporary directory and an environment variable, each given back by its destructor. Plain
 * helpers beside them find a port, read and write whole files, fill a clients database and spoil
 * one of its pages on disk. The umask and the environment belong to the whole process, so guards
 * over them should nest and not overlap between threads.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "db/migrations.h"

namespace tarvik::test {

HostLock::HostLock(const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() / (name + ".lock");
    // O_CLOEXEC matters here: a flock lasts while any copy of the descriptor is open, so a started
    // program that inherited it would keep the lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname() tells which it was.
// Nothing reserves the port after the close, so bind it soon.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

HostLock::~HostLock() {
    // Closing gives up the lock; the lock file itself stays for the next holder.
    if (fd_ >= 0) ::close(fd_);
}

// With a zero mask files get exactly the mode asked for: 0666 stays 0666, where a mask of 022
// would make it 0644.
OpenUmask::OpenUmask() : old(::umask(0)) {}
OpenUmask::~OpenUmask() { ::umask(static_cast<mode_t>(old)); }

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and the path is
    // taken from it afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Tells a variable that was unset from one set to an empty string, so that each is
        // restored as it was.
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path source_profiles_dir() { return TARVIK_SOURCE_PROFILES; }

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

void make_clients_database(const std::filesystem::path& path, int rows, const std::string& mark) {
    auto db = db::open_database(path.string());
    if (!db) throw std::runtime_error(db.error().display());
    auto shop = db->execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                            "VALUES ('s', 't', 'd', 'Центр', 't', 't')");
    if (!shop) throw std::runtime_error(shop.error().display());
    // The clients refer to shop 1, so the shop goes in first. The recursion counts 1 to rows, and
    // each uid is the mark plus the number: mark "a" with 3 rows gives a1, a2, a3.
    auto clients = db->execute(fmt::format("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, "
                                           "shop_id, created_at, updated_at) WITH RECURSIVE c(n) AS (SELECT 1 UNION "
                                           "ALL SELECT n + 1 FROM c WHERE n < {}) SELECT ?1 || n, 't', 'd', ?1, '1', 1, "
                                           "'t', 't' FROM c",
                                           rows),
                               mark);
    if (!clients) throw std::runtime_error(clients.error().display());
}

int damage_a_page(const std::filesystem::path& db_file, const std::string& table) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + db_file.string());
    std::vector<int> leaves;
    int page_size = 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) leaves.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) page_size = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // With three leaves or more the middle one has a leaf on either side: 3 leaves give index 1.
    if (leaves.size() < 3 || page_size == 0) throw std::runtime_error("too few pages of " + table + " to damage one");
    int page = leaves[leaves.size() / 2];
    int fd = ::open(db_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot write " + db_file.string());
    std::string scribble(static_cast<std::size_t>(page_size - 8), '\xff');
    // Pages count from 1, and the first 8 bytes, a leaf's header, are left alone. Page 5 of 4096
    // bytes is written from 4 * 4096 + 8 = 16392, for 4088 bytes, exactly to its end.
    auto at = static_cast<off_t>(page - 1) * page_size + 8;
    bool written = ::pwrite(fd, scribble.data(), scribble.size(), at) == static_cast<ssize_t>(scribble.size());
    ::fsync(fd);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + db_file.string());
    return page;
}

}  // namespace tarvik::test
