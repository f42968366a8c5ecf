// Swapping the database file while lists stream on readers: a list in flight finishes on the
// old file, a reader asked for meanwhile waits and reads the new one, no list sees a mix or an
// error, and the main connection is on the new file afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/migrations.h"
#include "state/db_swap.h"
#include "support/test_support.h"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// A database file whose table `items` holds `rows` rows of `mark`.
void make_file(const std::string& path, int rows, const std::string& mark) {
    auto db = db::open_database(path);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->execute("CREATE TABLE items (x TEXT NOT NULL)"));
    ASSERT_TRUE(db->execute(fmt::format("INSERT INTO items (x) WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
                                        "SELECT n + 1 FROM c WHERE n < {}) SELECT ?1 FROM c",
                                        rows),
                            mark));
}

// The whole list read row by row: "<mark>:<rows>", or "mixed"/"error".
std::string stream_list(db::Db& db, std::atomic<bool>* halfway = nullptr, std::future<void>* go_on = nullptr) {
    auto st = db.query("SELECT x FROM items");
    if (!st) return "error: " + st.error().display();
    std::string mark;
    int rows = 0;
    for (;;) {
        auto more = st->step();
        if (!more) return "error: " + more.error().display();
        if (!*more) break;
        std::string x = st->col_text(0);
        if (mark.empty()) mark = x;
        if (x != mark) return "mixed";
        if (++rows == 100 && halfway) {
            *halfway = true;
            go_on->wait();
        }
    }
    return fmt::format("{}:{}", mark, rows);
}

TEST(DatabaseSwap, ListsInFlightFinishOnTheOldFileAndLaterOnesReadTheNew) {
    test::TempDir dir;
    const std::string live = dir.file("tarvik.db");
    const std::string backup = dir.file("backup.db");
    make_file(live, 2000, "old");
    make_file(backup, 3000, "new");
    auto conn = db::open_database(live);
    ASSERT_TRUE(conn);
    AppState s = build_app_state(std::move(*conn), SyncConfig::json_defaults(), dir.path() / "config.json", live);
    ASSERT_TRUE(s.readers);

    // Lists stream on readers all the while.
    std::atomic<bool> stop = false;
    std::atomic<int> lists = 0;
    std::mutex seen_mu;
    std::set<std::string> seen;
    std::vector<std::thread> streams;
    for (int i = 0; i < 4; ++i)
        streams.emplace_back([&] {
            while (!stop) {
                ReaderLease lease = s.readers->lease();
                std::string got = lease ? stream_list(*lease) : "error: no reader";
                {
                    std::lock_guard lk(seen_mu);
                    seen.insert(got);
                }
                ++lists;
            }
        });
    while (lists < 20) std::this_thread::sleep_for(1ms);

    // One list is held halfway while the swap starts.
    std::atomic<bool> halfway = false;
    std::promise<void> release_held;
    std::future<void> go_on = release_held.get_future();
    auto held = std::async(std::launch::async, [&] {
        ReaderLease lease = s.readers->lease();
        return stream_list(*lease, &halfway, &go_on);
    });
    while (!halfway) std::this_thread::sleep_for(1ms);

    std::atomic<bool> swapped = false;
    auto swap = std::async(std::launch::async, [&] {
        Status st = swap_database(s, [&](const std::filesystem::path& path) -> Status {
            for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(path.string() + side);
            std::filesystem::copy_file(backup, path, std::filesystem::copy_options::overwrite_existing);
            return {};
        });
        swapped = true;
        return st;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(swapped) << "the swap waits for the list in flight";
    // A reader asked for now waits for the swap, then reads the new file.
    auto late = std::async(std::launch::async, [&] {
        ReaderLease lease = s.readers->lease();
        return lease ? stream_list(*lease) : "error: no reader";
    });
    EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);

    release_held.set_value();
    EXPECT_EQ(held.get(), "old:2000");
    Status st = swap.get();
    EXPECT_TRUE(st) << st.error().display();
    EXPECT_EQ(late.get(), "new:3000");

    // The main connection is on the new file too, and later lists read only it.
    EXPECT_EQ(stream_list(*lock_db(s)), "new:3000");
    {
        std::lock_guard lk(seen_mu);
        seen.clear();
    }
    const int before = lists;
    while (lists < before + 20) std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& t : streams) t.join();
    EXPECT_EQ(seen, (std::set<std::string>{"new:3000"}));
}

TEST(DatabaseSwap, AFailedReplaceIsReportedAndTheFileAsItIsOpensAgain) {
    test::TempDir dir;
    const std::string live = dir.file("tarvik.db");
    make_file(live, 10, "kept");
    auto conn = db::open_database(live);
    ASSERT_TRUE(conn);
    AppState s = build_app_state(std::move(*conn), SyncConfig::json_defaults(), dir.path() / "config.json", live);
    Status st = swap_database(s, [](const std::filesystem::path&) -> Status { return std::unexpected(io_error("нет места")); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "ввод/вывод: нет места");
    EXPECT_EQ(stream_list(*lock_db(s)), "kept:10");
    ReaderLease lease = s.readers->lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(stream_list(*lease), "kept:10");
}

}  // namespace
