// The long commands as jobs, each kind through the page's command: it answers with the job's
// view at once, the page hears how far the work is and its end, and a cancel asked for in the
// middle of the work leaves the rows and the files of the installation as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "docs/exports_app.h"
#include "exchange/workbook_fixture.h"
#include "state/jobs.h"

namespace tarvik::test {
namespace {

using Json = json::Json;

// The events the page would hear, in order. A report of the watched stage, at or past the
// watched count, asks for the cancel from inside the report, so the work stops at its next
// check wherever that is.
class JobEvents : public AppHandle {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::function<void(const std::string&)> cancel;
        {
            std::lock_guard lk(mu_);
            seen_.emplace_back(std::string(event), payload);
            if (event == kJobProgressEvent && stage_ && payload["stage"] == *stage_ &&
                payload["done"].get<std::uint64_t>() >= from_) {
                cancel = std::move(cancel_);
                stage_.reset();
            }
        }
        if (cancel) cancel(payload["job_id"].get<std::string>());
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }

    void cancel_at(std::string stage, std::uint64_t from, std::function<void(const std::string&)> cancel) {
        std::lock_guard lk(mu_);
        stage_ = std::move(stage);
        from_ = from;
        cancel_ = std::move(cancel);
    }
    // The events of one job.
    std::vector<std::pair<std::string, Json>> of(const std::string& id) {
        std::lock_guard lk(mu_);
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& e : seen_)
            if (e.second.is_object() && e.second.value("job_id", std::string()) == id) out.push_back(e);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Json>> seen_;
    std::optional<std::string> stage_;
    std::uint64_t from_ = 0;
    std::function<void(const std::string&)> cancel_;
};

class LongCommandJobs : public ExportsApp {
protected:
    void SetUp() override {
        ExportsApp::SetUp();
        events_ = std::make_shared<JobEvents>();
        state().app = events_;
        owner();
        shop_ = shop_row("Центр", "Ц");
        std::int64_t c = card("Иванов", "+7 900 000-00-00", std::nullopt, shop_);
        order_ = order_row({.client = c, .shop = shop_, .number = "Ц/1", .lines = {{"Шкаф", "", 1}}});
        override_franchise_templates();
        // A browser that prints at once, or holds while the file "hold" beside it is there.
        auto bin = tmp_.path() / "hold-bin";
        std::filesystem::create_directories(bin);
        hold_ = (bin / "hold").string();
        browser_ = (bin / "chromium").string();
        write_file(browser_, fmt::format("#!/bin/sh\n"
                                         "[ \"$1\" = --version ] && {{ echo 'Chromium 120.0.1'; exit 0; }}\n"
                                         "while [ -e '{}' ]; do sleep 0.05; done\n"
                                         "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) "
                                         "printf '%%PDF-1.4\\n' > \"${{a#--print-to-pdf=}}\";; esac; done\n",
                                         hold_));
        ::chmod(browser_.c_str(), 0755);
    }

    // The rows, the change counter and the data folder's files (the database's own aside).
    std::string written() {
        std::string out = fmt::format(
            "{} {}",
            count("SELECT (SELECT COUNT(*) FROM clients) + (SELECT COUNT(*) FROM orders) + (SELECT COUNT(*) FROM "
                  "order_items) + (SELECT COUNT(*) FROM products) + (SELECT COUNT(*) FROM shops)"),
            count("SELECT value FROM sync_change_counter WHERE id = 1"));
        const auto folder = state().db_path.parent_path();
        std::set<std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file() || e.path().filename().string().starts_with("tarvik.db")) continue;
            files.insert(fmt::format("{} {}", e.path().lexically_relative(folder).string(), e.file_size()));
        }
        for (const auto& f : files) out += "\n" + f;
        return out;
    }

    JobView run(const std::string& command, const Json& args) {
        auto r = call(command, args.dump());
        EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
        EXPECT_EQ(r.value.value("state", ""), "running") << r.value.dump();
        id_ = r.value.value("job_id", "");
        auto v = state().jobs->wait(id_, std::chrono::seconds(60));
        EXPECT_TRUE(v);
        return v ? *v : JobView{};
    }

    std::shared_ptr<JobEvents> events_;
    std::int64_t shop_ = 0, order_ = 0;
    std::string browser_, hold_, id_;
};

struct JobCase {
    const char* command;
    const char* cancel_stage;   // the stage whose report asks for the cancel
    std::uint64_t cancel_from;  // ... once it has counted this far
    std::function<Json()> args;
};

TEST_F(LongCommandJobs, EachReportsItsProgressAndACancelInTheMiddleLeavesEverythingAsItWas) {
    // Every report heard, so a cancel can come at any of them (the page's commands only: the
    // REST server keeps the board it started with).
    state().jobs = std::make_shared<JobBoard>(JobBoard::Options{.progress_every = std::chrono::milliseconds(0)});
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    const std::string bin = std::filesystem::path(browser_).parent_path().string();
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());

    std::string csv = "ФИО;Телефон\n";
    for (int i = 0; i < 5000; ++i) csv += fmt::format("Клиент {};+7 901 {:07}\n", i, i);
    const std::vector<std::uint8_t> journal = make_workbook(
        "xlsx", R"({"sheets":[{"name":"Лист1","rows":[["Дата","Чек","Покупатель","Телефон","Артикул","Товар","Кол-во","Цена","Сумма","Статус"],)"
                R"(["05.03.2024","Ч-15","Петров","8 (900) 123-45-67","A-7","Стул",2,500,null,"Оплачено"],)"
                R"(["06.03.2024","Ч-16","Петрова","+7 911 000-00-00",null,"Стол",1,1000,null,"Не оплачен"]]}]})");

    const JobCase cases[] = {
        {"import_csv", "writing", 2048,
         [&] { return Json{{"entity", "clients"}, {"text", csv}, {"shopId", shop_}}; }},
        {"xlsx_journal_import", "writing", 0,
         [&] {
             return Json{{"cfg", {{"bytes", journal}, {"preset_slug", "kirvala"}, {"sheet", "Лист1"},
                                  {"shop_id", shop_}, {"dry_run", false}}}};
         }},
        // The last point a restore stops at: its safety copy made, the file not yet replaced.
        {"restore_backup", "swapping", 0,
         [&] {
             std::string copy = ok("backup_db", R"({"manual":true})").get<std::string>();
             card("После копии", "+7 900 000-00-09", std::nullopt, shop_);
             return Json{{"path", copy}};
         }},
        // The browser holds until it is killed with its group.
        {"export_korfa_packer_list", "printing", 0,
         [&] {
             write_file(hold_, "");
             return Json{{"orderIds", {order_}}};
         }},
        {"export_korfa_sales_journal", "writing", 0, [] { return Json::object(); }},
    };
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.command);
        Json args = c.args();
        const std::string before = written();
        events_->cancel_at(c.cancel_stage, c.cancel_from,
                           [this, me = owner()](const std::string& id) { (void)state().jobs->cancel(id, me); });
        const auto started = std::chrono::steady_clock::now();
        JobView stopped = run(c.command, args);
        EXPECT_EQ(stopped.state, "cancelled") << stopped.error.value_or("");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(written(), before);
        auto heard = events_->of(id_);
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(heard.back().first, kJobFinishedEvent);
        EXPECT_EQ(heard.back().second["state"], "cancelled");

        std::filesystem::remove(hold_);
        JobView done = run(c.command, args);
        EXPECT_EQ(done.state, "done") << done.error.value_or("");
        heard = events_->of(id_);
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(heard.front().first, kJobProgressEvent);
        EXPECT_EQ(heard.back().first, kJobFinishedEvent);
        EXPECT_EQ(heard.back().second["result"], done.result);
        // Every report within its total; the last one before the end says the whole is done.
        std::uint64_t last_total = 0;
        for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
            const Json& p = heard[i].second;
            EXPECT_EQ(heard[i].first, kJobProgressEvent);
            if (p["total"] != 0) {
                EXPECT_LE(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>()) << p.dump();
            }
            last_total = p["total"].get<std::uint64_t>();
        }
        EXPECT_GT(last_total, 0u);
        EXPECT_EQ(heard[heard.size() - 2].second["done"], last_total) << heard[heard.size() - 2].second.dump();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Клиент %'"), 5000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE full_name = 'После копии'"), 0) << "the copy came back";
}

TEST_F(LongCommandJobs, OnlyItsStarterSeesAndStopsAJob) {
    write_file(hold_, "");
    ScopedEnv no_env("TARVIK_CHROME_PATH", nullptr);
    const std::string bin = std::filesystem::path(browser_).parent_path().string();
    ScopedEnv path("PATH", (bin + ":/usr/bin:/bin").c_str());
    auto r = call("export_korfa_driver_list", Json{{"orderIds", {order_}}}.dump());
    ASSERT_TRUE(r.ok) << r.value.dump();
    const std::string id = r.value["job_id"];
    EXPECT_EQ(r.value["kind"], "export_korfa_driver_list");

    user_with("other", {"order:view"});
    const std::string other = token_for("other", "pw"), mine = token_for("owner", "owner-secret");
    EXPECT_EQ(rest("GET", "/api/jobs/" + id, other).status, 404);
    EXPECT_EQ(rest("POST", "/api/jobs/" + id + "/cancel", other).status, 404);
    sign_in("other", "pw");
    for (const char* command : {"job_status", "cancel_job"})
        EXPECT_EQ(call(command, Json{{"jobId", id}}.dump()).message(), "не найдено: задание не найдено: " + id);
    sign_in("owner", "owner-secret");
    auto view = ok("job_status", Json{{"jobId", id}}.dump());
    EXPECT_EQ(view["state"], "running");
    auto by_token = rest("GET", "/api/jobs/" + id, mine);
    EXPECT_EQ(by_token.status, 200) << by_token.body;
    EXPECT_EQ(body_of(by_token)["kind"], "export_korfa_driver_list");
    EXPECT_EQ(body_of(rest("POST", "/api/jobs/" + id + "/cancel", mine))["cancel_requested"], true);
    auto ended = state().jobs->wait(id, std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, "cancelled");
    EXPECT_EQ(ok("job_status", Json{{"jobId", id}}.dump())["state"], "cancelled");
}

}  // namespace
}  // namespace tarvik::test
