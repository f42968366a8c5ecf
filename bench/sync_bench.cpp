// LAN sync between real installations on loopback: the first sync of a large installation from
// one process to another against a bare upsert of the same rows into an empty copy, and how many
// cycles a change takes to reach every one of three peers.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/json.h"
#include "core/random.h"
#include "core/time.h"
#include "db/migrations.h"
#include "figures.h"
#include "net/runtime.h"
#include "order_seed.h"
#include "program.h"
#include "state/checkpoints.h"
#include "sync/manager.h"
#include "sync/replication.h"
#include "sync/session.h"

using namespace tarvik;
using bench::must;

namespace {

constexpr int kClients = 100'000;
constexpr const char* kKey = "bench-shared-key";

// The directory is made first because SQLite won't create it. Each installation gets a directory
// of its own, so databases and configurations never mix.
AppState make_state(const std::filesystem::path& dir, SyncConfig c) {
    std::filesystem::create_directories(dir);
    auto db = must(db::open_database((dir / "tarvik.db").string()), "open");
    return build_app_state(std::move(db), std::move(c), dir / "config.json", dir / "tarvik.db");
}

// All installations share one key. The port is 0 here; three_peers replaces it with fixed ports.
SyncConfig config_named(std::string name) {
    SyncConfig c = SyncConfig::json_defaults();
    c.device_name = std::move(name);
    c.psk = kKey;
    c.listen_port = 0;
    return c;
}

// The bare baseline: every synchronised row of `from`, read beforehand, upserted by record_uid
// into an empty copy with one prepared statement per table in one transaction, ids as they are.
double bare_upsert_seconds(const std::filesystem::path& from, const std::filesystem::path& dir) {
    // One table's rows held in memory. The four grids share the index [row][column]: kinds holds
    // the SQLite type and so tells which of the other three has the value, the rest keeping an
    // empty default.
    struct Table {
        std::string insert;
        int columns = 0;
        std::vector<std::vector<std::string>> texts;
        std::vector<std::vector<int>> kinds;
        std::vector<std::vector<std::int64_t>> ints;
        std::vector<std::vector<double>> reals;
    };
    auto src = must(db::open_database(from.string()), "open source");
    std::vector<Table> tables;
    for (const std::string& t : sync::sync_tables()) {
        auto cols = must(sync::table_columns(src, t), "columns");
        std::vector<std::string> used;
        // sync_seq is left out of the select and the insert alike; the other columns are copied as
        // they are, the ids included.
        for (auto& c : cols)
            if (c != "sync_seq") used.push_back(c);
        Table tb;
        std::string names, marks, sets;
        // Columns id, record_uid, name give the names "id, record_uid, name", the marks "?, ?, ?"
        // and updates for id and name. record_uid gets no update, being the key the conflict is
        // found by.
        for (std::size_t i = 0; i < used.size(); ++i) {
            names += (i ? ", " : "") + used[i];
            marks += i ? ", ?" : "?";
            // The comma depends on sets and not on i: if record_uid came first, the next column
            // would have i = 1 and still be the first entry.
            if (used[i] != "record_uid") sets += fmt::format("{}\"{}\" = excluded.\"{}\"", sets.empty() ? "" : ", ", used[i], used[i]);
        }
        tb.insert = fmt::format("INSERT INTO \"{}\" ({}) VALUES ({}) ON CONFLICT(record_uid) DO UPDATE SET {}", t, names,
                                marks, sets);
        tb.columns = static_cast<int>(used.size());
        auto st = must(src.prepare(fmt::format("SELECT {} FROM \"{}\"", names, t)), "select");
        while (must(st.step(), "step")) {
            std::vector<std::string> texts(used.size());
            std::vector<int> kinds(used.size());
            std::vector<std::int64_t> ints(used.size());
            std::vector<double> reals(used.size());
            for (int i = 0; i < tb.columns; ++i) {
                // The type is read before the value, since SQLite leaves it undefined once a
                // column read has converted the value.
                kinds[i] = sqlite3_column_type(st.raw(), i);
                if (kinds[i] == SQLITE_INTEGER) ints[i] = st.col_int(i);
                else if (kinds[i] == SQLITE_FLOAT) reals[i] = st.col_double(i);
                else if (kinds[i] != SQLITE_NULL) texts[i] = st.col_text(i);
            }
            tb.texts.push_back(std::move(texts));
            tb.kinds.push_back(std::move(kinds));
            tb.ints.push_back(std::move(ints));
            tb.reals.push_back(std::move(reals));
        }
        tables.push_back(std::move(tb));
    }
    std::filesystem::create_directories(dir);
    auto dst = must(db::open_database((dir / "tarvik.db").string()), "open copy");
    // Off during the copy, as rows arrive parents first only table by table.
    must(dst.exec_batch("PRAGMA foreign_keys = OFF"), "fk");
    // Only the writing is timed: begin, one prepare per table, the upserts and the commit. The
    // source has been read and the copy opened before this.
    return bench::seconds_of([&] {
        auto tx = must(db::Transaction::begin(dst), "begin");
        for (Table& tb : tables) {
            auto st = must(dst.prepare(tb.insert), "prepare");
            for (std::size_t r = 0; r < tb.kinds.size(); ++r) {
                for (int i = 0; i < tb.columns; ++i) {
                    // Columns count from 0 and parameters from 1, hence i + 1. The texts stay in
                    // tb until the whole copy is done, so a bound view remains valid through the
                    // run.
                    switch (tb.kinds[r][i]) {
                        case SQLITE_INTEGER: st.bind(i + 1, tb.ints[r][i]); break;
                        case SQLITE_FLOAT: st.bind(i + 1, tb.reals[r][i]); break;
                        case SQLITE_NULL: st.bind(i + 1, nullptr); break;
                        default: st.bind(i + 1, std::string_view(tb.texts[r][i])); break;
                    }
                }
                must(st.run(), "upsert");
                must(st.reset(), "reset");
            }
        }
        must(tx.commit(), "commit");
    });
}

// The host in a process of its own, serving its database until the pipe closes.
struct HostProcess {
    pid_t pid = -1;
    int to_child = -1;
    std::uint16_t port = 0;
    std::string id;

    // Must be constructed before this process starts threads, since fork carries only the calling
    // thread into the child. The database is opened after the fork, in the child, because an
    // SQLite connection must not be carried across one.
    HostProcess(const std::filesystem::path& dir, const SyncConfig& config) {
        // up brings the port from the child; down carries no data, and its closing tells the child
        // to stop.
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) bench::die("pipe");
        // Parent and child use the same config, so the guest can address the host by this id
        // without asking for it.
        id = config.device_id;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            // Without this the child would hold a write end of its own pipe, and the read below
            // would never see the end.
            close(down[1]);
            AppState s = make_state(dir, config);
            auto checkpoints = start_checkpoints(s);  // as the program runs them
            auto server = must(sync::start_lan_server(s, 0, "127.0.0.1"), "LAN server");
            std::uint16_t p = server->port();
            // Written only once the server has its port, so the parent's read is also its wait for
            // the host to be ready.
            if (write(up[1], &p, sizeof p) != sizeof p) _exit(3);
            char c;
            // Nothing is ever written to this pipe, so the read blocks until the parent closes its
            // end or exits in any way; a parent that dies doesn't leave the host running.
            while (read(down[0], &c, 1) > 0) {
            }
            server->stop();
            // Leaves without running the exit handlers or flushing the stdio buffers inherited
            // from the parent, whose pending output would otherwise appear twice.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies before sending its port ends the read
        // at once instead of leaving it waiting forever.
        close(up[1]);
        close(down[0]);
        to_child = down[1];
        if (read(up[0], &port, sizeof port) != sizeof port) bench::die("host did not start");
        close(up[0]);
    }
    // The close must come before the wait: the child exits only when the pipe ends, so the other
    // order would hang. waitpid then reaps it, leaving no zombie.
    ~HostProcess() {
        close(to_child);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

void first_sync() {
    auto root = bench::fresh_dir();
    const auto host_dir = root / "host";
    std::filesystem::create_directories(host_dir);
    {
        auto db = must(db::open_database((host_dir / "tarvik.db").string()), "open host");
        bench::orders::seed(db);
        bench::orders::seed_clients(db, kClients);
    }
    // Read the host's rows before any thread exists: the copy is then timed alone.
    double bare = bare_upsert_seconds(host_dir / "tarvik.db", root / "bare");

    SyncConfig host_config = config_named("host");
    // Forks before the guest's state and checkpoints exist. Being declared earlier, it is also
    // destroyed after them, so the host outlives the guest that pulls from it.
    HostProcess host(host_dir, host_config);
    AppState guest = make_state(root / "guest", config_named("guest"));
    auto checkpoints = start_checkpoints(guest);
    PeerInfo peer;
    peer.id = host.id;
    peer.name = "host";
    peer.addr = fmt::format("127.0.0.1:{}", host.port);
    sync::SessionTimes times;
    times.session = std::chrono::minutes(30);
    std::uint64_t applied = 0;
    double took = bench::seconds_of([&] { applied = must(sync::pull_from_peer(guest, peer, times), "first sync"); });
    std::int64_t items = 0;
    {
        auto db = lock_db(guest);
        items = must(db->scalar_int("SELECT COUNT(*) FROM order_items"), "count");
    }
    // A pull that stopped early would look fast, so the order lines are counted before the figure
    // is printed.
    if (items != bench::orders::kItems) bench::die(fmt::format("first sync brought {} of {} order lines", items, bench::orders::kItems));
    bench::ratio_line(fmt::format("first sync of {} rows (100k clients, 100k orders, 300k lines) to another process", applied),
                      took, "bare upsert into an empty copy", bare, bench::Target::at_most(2.0));
}

// Counts the cycles a manager has finished: one "sync://updated" each.
struct CycleCounter : AppHandle {
    // Atomic because the managers raise it from their own threads while three_peers polls it.
    std::atomic<int> cycles{0};
    void emit(std::string_view event, const json::Json&) override {
        if (event == "sync://updated") ++cycles;
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }
};

// Cycles until a change made on one of three peers is on the other two.
void three_peers() {
    auto root = bench::fresh_dir();
    constexpr auto kPause = std::chrono::milliseconds(400);
    std::vector<SyncConfig> configs;
    for (int i = 0; i < 3; ++i) configs.push_back(config_named(fmt::format("peer {}", i)));
    // Fixed ports so each configuration can name the others before any of them starts.
    std::vector<std::uint16_t> ports = {27654, 27655, 27656};
    for (int i = 0; i < 3; ++i) {
        configs[i].listen_port = ports[i];
        // Each peer lists the other two: peer 0 gets 27655 and 27656, peer 1 gets 27654 and 27656.
        for (int j = 0; j < 3; ++j) {
            if (i == j) continue;
            PeerInfo p;
            p.id = configs[j].device_id;
            p.name = configs[j].device_name;
            p.addr = fmt::format("127.0.0.1:{}", ports[j]);
            configs[i].peers.push_back(p);
        }
    }
    net::Runtime rt(2);
    std::vector<AppState> states;
    std::vector<std::shared_ptr<void>> managers;
    std::vector<std::shared_ptr<CycleCounter>> counters;
    for (int i = 0; i < 3; ++i) {
        // All the states are in place before the first manager starts, because a growing vector
        // moves its elements. The counter is attached in the same loop, so no cycle goes
        // uncounted.
        states.push_back(make_state(root / fmt::format("p{}", i), configs[i]));
        counters.push_back(std::make_shared<CycleCounter>());
        states.back().app = counters.back();
    }
    sync::ManagerOptions o;
    o.pause = kPause;
    o.discovery = false;
    for (auto& s : states) managers.push_back(sync::start_sync_manager(rt, s, o));
    // 1.2 seconds for the managers to get going, so that the change is not measured against their
    // start.
    std::this_thread::sleep_for(kPause * 3);

    const std::string uid = uuid_v4();
    // Taken before the insert, so every cycle that finishes after the change is counted. Entry 0
    // only keeps the indices equal to the peer numbers.
    const int before[] = {0, counters[1]->cycles.load(), counters[2]->cycles.load()};
    {
        // The block releases the database before the polling starts; peer 0 needs it to hand the
        // change on.
        auto db = lock_db(states[0]);
        std::string now = now_rfc3339();
        must(db->execute("INSERT INTO shops (record_uid, updated_utc, device_id, name, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, 'Новая точка', ?2, ?2)",
                         uid, now, configs[0].device_id),
             "change");
    }
    auto has = [&](AppState& s) {
        auto db = lock_db(s);
        return must(db->scalar_int("SELECT COUNT(*) FROM shops WHERE record_uid = ?1", uid), "look") == 1;
    };
    // The cycle that brings the change counts; a change made while a cycle runs may wait for the next.
    int needed[] = {0, -1, -1};
    // Up to 400 ms × 30 = 12 seconds, after which a peer that still has no row keeps its -1.
    auto until = std::chrono::steady_clock::now() + kPause * 30;
    while ((needed[1] < 0 || needed[2] < 0) && std::chrono::steady_clock::now() < until) {
        for (int i = 1; i < 3; ++i) {
            // The counter is read before the look, so a cycle that ends between the two isn't
            // added. With 3 cycles before the change, a row seen while the counter is still 3
            // gives 3 - 3 + 1 = 1, the cycle under way; at 4 it gives 2.
            int done = counters[i]->cycles.load();
            if (needed[i] < 0 && has(states[i])) needed[i] = std::max(1, done - before[i] + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Lets go of the managers while the states, counters and runtime they were started with still
    // exist.
    managers.clear();
    // The slower of the two peers decides. A change that never arrived becomes 99, far above the
    // limit of 2, so a timeout fails the target.
    double cycles = needed[1] < 0 || needed[2] < 0 ? 99 : std::max(needed[1], needed[2]);
    bench::figure_line("a change on one of three peers reaches the other two", fmt::format("{:.2f} cycles", cycles),
                       cycles, bench::Target::at_most(2.0, " cycles"));
}

}  // namespace

int main() {
    // Comes first because it forks, and the runtime threads of three_peers must not exist by then.
    first_sync();
    three_peers();
    return bench::any_failed() ? 1 : 0;
}
