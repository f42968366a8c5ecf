// What a kill -9 leaves half-done is gone after the next start, and the database is whole: a
// restore killed at each of its steps (the old database or the restored one, never a mix), a
// copy and a settings save killed before their rename. An emptied database where an
// installation was is refused, not replaced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "app/setup.h"
#include "core/config.h"
#include "core/files.h"
#include "db/migrations.h"
#include "exchange/backups.h"
#include "exchange/restore.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

void make_clients(const fs::path& path, int rows, const std::string& mark) {
    test::make_clients_database(path, rows, mark);
}

// Every file under the folder, relative to it.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

bool half_done(const std::string& name) {
    for (std::string_view mark : {".part", ".restoring", ".tmp", "-journal"})
        if (name.find(mark) != std::string::npos) return true;
    return false;
}

// Runs `work` in a child process with TARVIK_FAULT_AT set; the child must die by SIGKILL.
void killed_at(const std::string& fault, const std::function<void()>& work) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TARVIK_FAULT_AT", fault.c_str(), 1);
        work();
        ::_exit(3);  // the point was never reached
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << fault << ": status " << status;
}

class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_private_dir(data()));
        make_clients(live(), 300, "live");
        ASSERT_TRUE(save_sync_config(SyncConfig::json_defaults(), data() / "config.json"));
        fs::path source = dir_.path() / "one.db";
        make_clients(source, 200, "one");
        ASSERT_TRUE(exchange::ensure_backups_dir(folder()));
        auto db = db::open_reader(source.string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(exchange::copy_database(*db, folder() / "tarvik_one.db"));
    }
    fs::path data() const { return dir_.path() / "com.tarvik.crm"; }
    fs::path live() const { return data() / "tarvik.db"; }
    fs::path folder() const { return exchange::backups_dir(live()); }
    Result<app::Startup> start() { return app::setup_app(dir_.path() / "install"); }

    // The clients' names and counts of the database as the started program sees it.
    std::map<std::string, std::int64_t> clients_of(const app::Startup& st) {
        std::map<std::string, std::int64_t> out;
        auto db = lock_db(st.state);
        auto check = db->query("PRAGMA integrity_check");
        EXPECT_TRUE(check && *check->step() && check->col_text(0) == "ok");
        auto q = db->query("SELECT full_name, COUNT(*) FROM clients GROUP BY full_name");
        EXPECT_TRUE(q);
        while (q && *q->step()) out[q->col_text(0)] = q->col_int(1);
        return out;
    }

    test::TempDir dir_;
    test::ScopedEnv xdg_{"XDG_DATA_HOME", dir_.path().c_str()};
};

TEST_F(Interrupted, ARestoreKilledAtAnyStepLeavesNothingAfterTheNextStart) {
    struct Point {
        std::string fault;
        std::string left;  // what the kill leaves, to know the point was reached
        std::string found;  // whose clients the start finds
    };
    const Point points[] = {
        {"copy.before_rename:kill:1", "tarvik.db.restoring.part", "live"},  // preparing the copy
        {"restore.prepared:kill", "tarvik.db.restoring", "live"},
        {"copy.before_rename:kill:2", "backups/restore_safety_", "live"},  // taking the safety copy
        {"restore.before_rename:kill", "tarvik.db.restoring", "live"},
        {"restore.after_rename:kill", "backups/restore_safety_", "one"},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.fault);
        killed_at(p.fault, [&] {
            auto db = db::open_database(live().string());
            if (!db) ::_exit(2);
            AppState s = build_app_state(std::move(*db), SyncConfig::json_defaults(), data() / "config.json", live());
            (void)exchange::restore_database(s, (folder() / "tarvik_one.db").string());
        });
        auto before = files_under(data());
        EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& f) { return f.starts_with(p.left); }))
            << fmt::format("{}", fmt::join(before, " "));

        auto st = start();
        ASSERT_TRUE(st) << st.error().display();
        for (const auto& f : files_under(data())) EXPECT_FALSE(half_done(f)) << f;
        std::map<std::string, std::int64_t> want = {{p.found, p.found == "live" ? 300 : 200}};
        EXPECT_EQ(clients_of(*st), want);
        auto listed = exchange::list_backup_files(folder());
        ASSERT_TRUE(listed);
        for (const auto& b : *listed) EXPECT_FALSE(half_done(b.path)) << b.path;

        // The next round starts from the live database again.
        st = std::unexpected(AppError{});
        if (p.found != "live") {
            fs::remove(live());
            make_clients(live(), 300, "live");
        }
    }
}

TEST_F(Interrupted, CopiesAndSettingsSavesKilledBeforeTheirRenameLeaveNothing) {
    killed_at("copy.before_rename:kill", [&] { (void)exchange::create_backup_file(live()); });
    killed_at("write.before_rename:kill", [&] {
        (void)save_sync_config(SyncConfig::json_defaults(), data() / "config.json");
    });
    fs::create_directories(data() / "exports");
    killed_at("write.before_rename:kill", [&] { (void)write_file_atomic(data() / "exports" / "a.pdf", "%PDF", 0600); });
    auto before = files_under(data());
    EXPECT_GE(std::count_if(before.begin(), before.end(), half_done), 3) << fmt::format("{}", fmt::join(before, " "));
    // A file of the user's that only looks alike stays.
    ASSERT_TRUE(write_file_atomic(data() / "notes.tmp", "x"));

    auto st = start();
    ASSERT_TRUE(st) << st.error().display();
    auto after = files_under(data());
    for (const auto& f : after) EXPECT_FALSE(half_done(f) && f != "notes.tmp") << f;
    EXPECT_TRUE(fs::exists(data() / "notes.tmp"));
}

TEST(EmptiedDatabase, IsRefusedWhereAnInstallationWasAndMadeAnewOnAFirstStart) {
    struct Case {
        std::vector<std::string> beside;
        bool refused;
    };
    const Case cases[] = {{{"config.json"}, true}, {{"secrets.key"}, true}, {{}, false}};
    for (const auto& c : cases) {
        test::TempDir dir;
        test::ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
        fs::path data = dir.path() / "com.tarvik.crm";
        ASSERT_TRUE(make_private_dir(data));
        ASSERT_TRUE(write_file_atomic(data / "tarvik.db", "", 0600));
        for (const auto& name : c.beside) ASSERT_TRUE(write_file_atomic(data / name, "{}", 0600));
        auto st = app::setup_app(dir.path() / "install");
        EXPECT_EQ(!st, c.refused) << fmt::format("{}", fmt::join(c.beside, ","));
        if (c.refused) {
            EXPECT_NE(st.error().message.find("пуст"), std::string::npos) << st.error().message;
            EXPECT_EQ(fs::file_size(data / "tarvik.db"), 0u);
        }
    }
}

}  // namespace
