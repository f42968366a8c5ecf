#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvik::test {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// The widest umask there is, so nothing but the code's own modes can narrow a new file.
struct OpenUmask {
    unsigned old;
    OpenUmask();
    ~OpenUmask();
};

// Held by one test process of this machine at a time (an advisory lock on a file named after
// `name` in the temp folder), for tests that would crowd each other out.
class HostLock {
public:
    explicit HostLock(const std::string& name);
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    int fd_ = -1;
};

// A loopback TCP port nothing listens on at the moment of the call.
std::uint16_t free_loopback_port();

std::string read_file(const std::filesystem::path& p);
// The bundled profiles of the source tree, the files the program's presets are built from.
std::filesystem::path source_profiles_dir();
void write_file(const std::filesystem::path& p, const std::string& text);

// A database file at `path` (made and migrated when missing) with one shop and `rows` clients,
// all called `mark`; throws on a failure.
void make_clients_database(const std::filesystem::path& path, int rows, const std::string& mark);

// Damages one data page of `table` in the middle of the file (its header kept, its cells
// overwritten), as a failing disk does: the file still opens and `PRAGMA quick_check` finds the
// fault, while a count through an index and the table's first rows still read. Nothing may hold
// the page in a write-ahead log (the caller checkpoints first). Returns the page's number.
int damage_a_page(const std::filesystem::path& db_file, const std::string& table);

}  // namespace tarvik::test
