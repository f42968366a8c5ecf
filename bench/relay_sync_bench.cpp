// A large installation's rows reaching a second installation, between two real programs on
// loopback: through the project's relay (tarvik-relay, plain WebSocket on loopback) against
// LAN sync of the same rows, each road into a fresh database, and the longest database lock
// hold on both programs while the rows travel.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/random.h"
#include "db/migrations.h"
#include "figures.h"
#include "order_seed.h"
#include "program.h"
#include "support/http_client.h"
#include "sync/replication.h"

// POSIX leaves the declaration of this to the program. Child copies it, so a started program
// inherits this process's environment with a few entries added.
extern char** environ;

using namespace tarvik;
using namespace std::chrono_literals;
using bench::must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The ratio line printed at the end spells out 100k clients as fixed text, so a change here needs
// that label changed too.
constexpr int kClients = 100'000;
constexpr const char* kKey = "bench-shared-key";
constexpr const char* kRoom = "room-bench";
constexpr const char* kToken = "bench-room-token-0123456789";

// Binding with port 0 lets the kernel choose a free port, and getsockname reads the choice back.
// The socket is closed before returning so that a started program can bind the port itself; from
// then on nothing reserves the number.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        bench::die("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

// A program run as a child, its output read line by line.
class Child {
public:
    // Starts argv[0] with stdout and stderr each sent into a pipe, then gives each pipe its own
    // reader thread. Both streams end up in lines_, in the order the readers pick them up.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) bench::die("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        // These strings own the text that cenv points into. The vector is filled completely before
        // any pointer is taken, since growing it later could move the strings and leave the
        // pointers dangling.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const auto& e : extra_env) env.push_back(e);
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        // posix_spawn does no PATH search, so argv[0] must be a path to the executable. Both
        // pointer arrays must end in a null entry.
        if (::posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) bench::die("spawn " + argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        // The parent's copies of the write ends are closed by now; with one still open, read would
        // not report end of file after the child exits, and the join in the destructor would hang.
        // The descriptor is captured by value because the arrays go away with the constructor.
        readers_.emplace_back([this, fd = out[0]] { read_lines(fd); });
        readers_.emplace_back([this, fd = err[0]] { read_lines(fd); });
    }
    ~Child() {
        // A pid of -1 passed to kill would signal every process this user may signal, hence the
        // check.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // The readers stop at end of file, so the child has to be ended before this join. They
        // also use the mutex and lines_, so they must finish before the members are destroyed.
        for (auto& t : readers_) t.join();
    }
    // The first line after `from` (a count of lines) that contains `what`.
    std::string wait_line(std::string_view what, std::size_t from = 0, std::chrono::seconds limit = 60s) {
        std::unique_lock l(m_);
        // One deadline covers the whole search, however many lines are looked through.
        const auto until = Clock::now() + limit;
        for (std::size_t i = from;; ++i) {
            // Wakes when line i exists or both pipes have ended. The second size check tells these
            // apart: lines already read are still searched after the child's output ends, and the
            // call dies once there is no line i left to look at, or at the deadline.
            if (!cv_.wait_until(l, until, [&] { return lines_.size() > i || ended_ == 2; }) || lines_.size() <= i)
                bench::die(fmt::format("no line with \"{}\"; last lines:\n{}", what, tail()));
            if (lines_[i].find(what) != std::string::npos) return lines_[i];
        }
    }
    // Takes the lock and then calls tail, which takes none itself. The mutex is not recursive, so
    // wait_line, already holding it, has to call tail directly.
    std::string tail_text() {
        std::lock_guard l(m_);
        return tail();
    }
    std::size_t line_count() {
        std::lock_guard l(m_);
        return lines_.size();
    }
    // The longest database lock hold since the last ask, as the program prints it.
    double longest_hold_ms() {
        // Counted before the signal is sent, so an earlier report cannot be taken for the new one.
        // With 40 lines read so far, the search starts at index 40.
        const std::size_t from = line_count();
        ::kill(pid_, SIGUSR1);
        const std::string line = wait_line("longest database lock hold:", from, 10s);
        // Parsing starts after the first colon of the line, so nothing printed before the phrase
        // may contain one. stod skips leading spaces and stops at the first character that is not
        // part of the number, so a unit after it does no harm.
        return std::stod(line.substr(line.find(':') + 1));
    }

private:
    void read_lines(int fd) {
        // Holds an unfinished line between reads: chunks "ab\ncd" and "e\n" give the lines "ab"
        // and "cde". Text after the last newline is dropped when the pipe ends.
        std::string part;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            part.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = part.find('\n')) != std::string::npos) {
                std::lock_guard l(m_);
                lines_.push_back(part.substr(0, nl));
                part.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard l(m_);
        // At 2 both pipes are done and no further line can come, so wait_line can give up at once
        // instead of waiting out its limit.
        ++ended_;
        cv_.notify_all();
    }
    // The caller must hold m_. With 25 lines it starts at index 5; with 20 or fewer it starts at
    // 0, which also keeps the unsigned subtraction from wrapping.
    std::string tail() {
        std::string t;
        for (std::size_t i = lines_.size() > 20 ? lines_.size() - 20 : 0; i < lines_.size(); ++i) t += lines_[i] + "\n";
        return t;
    }

    pid_t pid_ = -1;
    std::mutex m_;
    std::condition_variable cv_;
    // Lines are appended and not removed, so a count taken earlier stays valid as a starting index
    // for wait_line.
    std::vector<std::string> lines_;
    int ended_ = 0;
    std::vector<std::thread> readers_;
};

// Resolves the link to the running benchmark, so the programs are looked for beside it whatever
// the working directory is.
fs::path program_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

// A data folder as the program keeps it under XDG_DATA_HOME, with its configuration.
struct Home {
    fs::path home;
    fs::path dir() const { return home / "com.tarvik.crm"; }
    fs::path db() const { return dir() / "tarvik.db"; }

    // Writes both files at construction, so a Home must exist before start_program is called on
    // it. Each temporary stream is flushed and closed at the end of its statement.
    Home(const fs::path& root, const std::string& name, const json::Json& config) : home(root / name) {
        fs::create_directories(dir());
        std::ofstream(dir() / "config.json") << config.dump();
        std::ofstream(dir() / "profile.json")
            << R"({"selected": "retail/shop", "installed_version": null, "last_check_at": null})";
    }
};

// The peer list starts empty, and a caller adds its peers or a relay section before handing the
// result to Home, which writes it to disk. Both programs get the same psk.
json::Json config(const std::string& id, const std::string& name, bool lan, std::uint16_t port) {
    return {{"device_id", id}, {"device_name", name}, {"api_port", 0}, {"listen_port", port},
            {"psk", kKey},     {"enabled", lan},      {"peers", json::Json::array()}};
}

std::unique_ptr<Child> start_program(const Home& h, std::string& url) {
    auto c = std::make_unique<Child>(std::vector<std::string>{(program_dir() / "tarvik").string(), "--serve"},
                                     std::vector<std::string>{"XDG_DATA_HOME=" + h.home.string(),
                                                              "TARVIK_SYNC_PAUSE_MS=100"});
    const std::string line = c->wait_line("Интерфейс: ");
    url = line.substr(line.find("http://"));
    return c;
}

// The rows of each synchronised table, read beside the running program.
class Counter {
public:
    explicit Counter(const fs::path& file) {
        // Opened read-only, so counting can neither create the database file nor change it.
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::die("open reader");
        sqlite3_busy_timeout(db_, 1000);
    }
    ~Counter() { sqlite3_close(db_); }
    std::int64_t count(const std::string& table) {
        sqlite3_stmt* st = nullptr;
        // Stays -1 if the table does not exist yet or the query fails, for instance on a lock held
        // longer than the one-second busy timeout. Every wanted count is above zero, so -1 reads
        // as "not there yet" and the caller polls again.
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db_, fmt::format("SELECT COUNT(*) FROM \"{}\"", table).c_str(), -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }

private:
    sqlite3* db_ = nullptr;
};

struct Road {
    double seconds = 0;
    double hold_sender_ms = 0, hold_receiver_ms = 0;
};

// Waits until the receiver holds at least the sender's rows of every table, the sender's four
// large tables exactly.
double wait_for_rows(const fs::path& receiver_db, const std::vector<std::pair<std::string, std::int64_t>>& want,
                     Clock::time_point t0, std::chrono::seconds limit, Child& receiver) {
    auto last_note = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(50ms);
        if (!fs::exists(receiver_db)) continue;
        // A new connection each round, closed at the end of it, so no reader stays open on the
        // receiver's database between polls.
        Counter c(receiver_db);
        bool all = true;
        std::string counts;
        for (const auto& [table, n] : want) {
            const std::int64_t have = c.count(table);
            counts += fmt::format(" {}={}/{}", table, have, n);
            const bool exact = table == "clients" || table == "orders" || table == "order_items" ||
                               table == "order_status_history";
            // The smaller tables may hold more than was sent: with 5 wanted, 7 passes there, while
            // a large table with 7 keeps the wait going.
            if (exact ? have != n : have < n) all = false;
        }
        // The time includes the polling step, so it can be over by up to 50 ms and the time the
        // counts take.
        if (all) return std::chrono::duration<double>(Clock::now() - t0).count();
        if (Clock::now() - t0 > limit) {
            std::fprintf(stderr, "receiver:%s\n", counts.c_str());
            bench::die("the rows did not all arrive in time; the receiver's last lines:\n" + receiver.tail_text());
        }
        if (Clock::now() - last_note > 10s) {
            last_note = Clock::now();
            std::fprintf(stderr, "after %.0f s:%s\n", std::chrono::duration<double>(Clock::now() - t0).count(),
                         counts.c_str());
        }
    }
}

// A signed-in bridge call to a program in serve mode.
json::Json bridge_call(const std::string& url, const std::string& key, const std::string& cmd, json::Json args) {
    // stoi stops at the first non-digit, so an address ending in ":8123/?token=k" gives 8123. The
    // port's colon must be the last one in the address.
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    test::HttpClient http(port, 60s);
    json::Json body = {{"cmd", cmd}, {"args", std::move(args)}};
    auto r = http.request("POST", "/ipc",
                          {{"Content-Type", "application/json"}, {"X-Tarvik-Bridge", "1"}, {"X-Tarvik-Key", key}},
                          body.dump());
    auto env = json::Json::parse(r.body);
    if (!env.value("ok", false)) bench::die(fmt::format("{}: {}", cmd, r.body.substr(0, 300)));
    return env["value"];
}

// The key the printed address carries, which the page sends with every call.
std::string bridge_key(const std::string& url) { return url.substr(url.rfind("token=") + 6); }

}  // namespace

int main() {
    const fs::path root = bench::fresh_dir();
    const std::string sender_id = uuid_v4();
    const std::uint16_t sender_port = free_port();
    Home sender(root, "sender", config(sender_id, "sender", true, sender_port));
    // The tables the sender has rows in, with their counts. Both roads wait for this same list.
    std::vector<std::pair<std::string, std::int64_t>> want;
    {
        // The connection lives in this block alone, so it is closed before the sender program
        // opens the same file.
        auto db = must(db::open_database(sender.db().string()), "open sender");
        bench::orders::seed(db);
        bench::orders::seed_clients(db, kClients);
        std::int64_t total = 0;
        for (const auto& t : sync::sync_tables()) {
            const std::int64_t n = must(db.scalar_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", t)), "count");
            // Empty tables are left out, as there is nothing to wait for in them.
            if (n > 0) want.emplace_back(t, n);
            total += n;
        }
        std::printf("sender: %lld rows in %zu tables\n", static_cast<long long>(total), want.size());
    }
    const auto limit = std::chrono::seconds(240);

    std::string sender_url;
    // One sender process serves both roads, while each road gets a new receiver with its own empty
    // folder.
    auto a = start_program(sender, sender_url);
    const std::string key = bridge_key(sender_url);
    bridge_call(sender_url, key, "login",
                {{"username", std::string(bench::orders::kLogin)}, {"password", std::string(bench::orders::kPassword)}});

    // LAN: the receiver pulls from the sender as its peer from its first cycle on.
    Road lan;
    {
        json::Json c = config(uuid_v4(), "receiver-lan", true, free_port());
        c["peers"] = json::Json::array({{{"id", sender_id},
                                         {"name", "sender"},
                                         {"addr", fmt::format("127.0.0.1:{}", sender_port)},
                                         {"last_seen", nullptr},
                                         {"online", false},
                                         {"last_error", nullptr},
                                         {"psk", nullptr},
                                         {"enabled", true}}});
        Home receiver(root, "receiver-lan", c);
        (void)a->longest_hold_ms();
        std::string url;
        // The clock starts before the receiver does, because its first cycle may already pull rows
        // while start_program is waiting. Its start-up is therefore part of the LAN time.
        const auto t0 = Clock::now();
        auto b = start_program(receiver, url);
        (void)b->longest_hold_ms();  // its start-up's holds are not the sync's
        lan.seconds = wait_for_rows(receiver.db(), want, t0, limit, *b);
        std::fprintf(stderr, "LAN: %.1f s\n", lan.seconds);
        // Each ask covers the time since the one before it, so the discarded asks above keep
        // earlier holds out of these two figures.
        lan.hold_sender_ms = a->longest_hold_ms();
        lan.hold_receiver_ms = b->longest_hold_ms();
    }

    // The relay: the receiver joined the room and waiting, then the sender connects.
    Road relay;
    {
        const std::uint16_t relay_port = free_port();
        fs::create_directories(root / "relay");
        // Declared before the receiver, so it is destroyed after it: the relay outlives the
        // receiver that is connected to it.
        Child relayd({(program_dir() / "tarvik-relay").string(), "--listen", fmt::format("127.0.0.1:{}", relay_port),
                      "--state", (root / "relay").string()},
                     {});
        // The line shows that the relay is up, so the receiver does not try to connect too early.
        relayd.wait_line("/relay/ws");
        const std::string relay_url = fmt::format("ws://127.0.0.1:{}/relay/ws", relay_port);
        // LAN sync is off and the peer list stays empty here, which leaves the relay as this
        // receiver's configured road.
        json::Json c = config(uuid_v4(), "receiver-relay", false, free_port());
        c["relay"] = {{"enabled", true}, {"url", relay_url}, {"room", kRoom}, {"token", kToken}, {"ca_file", ""}};
        Home receiver(root, "receiver-relay", c);
        std::string url;
        auto b = start_program(receiver, url);
        std::this_thread::sleep_for(1500ms);  // joined
        (void)a->longest_hold_ms();
        (void)b->longest_hold_ms();
        const auto t0 = Clock::now();
        // Uses the login made before the LAN road. This call sets the rows moving, so the clock
        // starts just before it.
        bridge_call(sender_url, key, "relay_connect", {{"url", relay_url}, {"room", kRoom}, {"token", kToken}});
        relay.seconds = wait_for_rows(receiver.db(), want, t0, limit, *b);
        std::fprintf(stderr, "relay: %.1f s\n", relay.seconds);
        relay.hold_sender_ms = a->longest_hold_ms();
        relay.hold_receiver_ms = b->longest_hold_ms();
    }

    std::int64_t rows = 0;
    for (const auto& [t, n] : want) rows += n;
    bench::ratio_line(fmt::format("{} rows (100k clients, 100k orders, 300k lines) to a second program through the relay",
                                  rows),
                      relay.seconds, "LAN sync of the same rows", lan.seconds, bench::Target::at_most(2.0));
    // The worst of the four holds is the one held to the 50 ms target; the other three are printed
    // for comparison.
    const double hold = std::max({lan.hold_sender_ms, lan.hold_receiver_ms, relay.hold_sender_ms, relay.hold_receiver_ms});
    bench::figure_line("longest database lock hold on either program during both roads",
                       fmt::format("{:.1f} ms (LAN: sender {:.1f} ms, receiver {:.1f} ms; relay: sender {:.1f} ms, "
                                   "receiver {:.1f} ms)",
                                   hold, lan.hold_sender_ms, lan.hold_receiver_ms, relay.hold_sender_ms,
                                   relay.hold_receiver_ms),
                       hold, bench::Target::at_most(50, " ms"));
    return bench::any_failed() ? 1 : 0;
}
