// The REST document routes on the real server over loopback: statuses and bodies of each
// refusal, the PDF reply with its one content type, and the database free while a print runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "docs_app.h"

namespace fs = std::filesystem;
using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// Adds to the application fixture an owner's token and a slow or quick browser script, so the
// requests go through the same login and printing steps as a real client's.
class DocumentRoutes : public test::DocsApp {
protected:
    void SetUp() override {
        // The base set-up has to run first: the token is obtained from the application it
        // prepares.
        DocsApp::SetUp();
        token_ = token_for("owner", test::kOwnerPassword);
    }
    // A fake browser that prints after `delay` seconds.
    void fake_browser(const char* delay = "0") {
        // The text passes through fmt, so the doubled braces come out as the single ones the shell
        // needs, while `%%` is left for the shell's printf. The version is answered before the
        // sleep, so the delay falls on the print alone.
        const fs::path p = bin_.path() / "chromium";
        test::put_file(p, fmt::format(R"sh(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "Chromium 120.0"; exit 0 ;;
    --print-to-pdf=*) out="${{a#--print-to-pdf=}}" ;;
  esac
done
sleep {}
printf '%%PDF-1.4 fake' > "$out"
)sh", delay));
        fs::permissions(p, fs::perms::owner_all);
        // Emplacing lets a test set the variable late or replace it. `env_` is declared after
        // `bin_` and so is destroyed before the folder it points into.
        env_.emplace("TARVIK_CHROME_PATH", p.c_str());
    }
    test::HttpReply get(const std::string& target, bool with_token = true) {
        return rest("GET", target, with_token ? token_ : "");
    }
    std::string token_;
    test::TempDir bin_;
    std::optional<test::ScopedEnv> env_;
};

}  // namespace

TEST_F(DocumentRoutes, RefusalsCarryTheirStatuses) {
    fake_browser();
    const std::int64_t id = make_order(2);
    // The malformed id gives 400 with or without a token, so the path is parsed before the login
    // is checked. An unknown order is 400 too, not 404, and a parameter given twice is refused
    // instead of one value being picked.
    struct Case {
        std::string target;
        bool token;
        int status;
        std::string error;  // checked when not empty
    } cases[] = {
        {fmt::format("/api/orders/{}/blank", id), false, 401,
         "требуется авторизация: требуется заголовок Authorization: Bearer <token>"},
        {"/api/reports/revenue-pdf", false, 401, ""},
        {"/api/orders/abc/blank", true, 400, ""},
        {"/api/orders/abc/blank", false, 400, ""},
        {"/api/orders/999/blank", true, 400, "Заказ №999 не найден"},
        {fmt::format("/api/orders/{}/invoice", id), true, 400, "Шаблон invoice для профиля retail/shop не найден"},
        {fmt::format("/api/orders/{}/work-order", id), true, 400, "Шаблон work_order для профиля retail/shop не найден"},
        {"/api/reports/revenue-pdf?date_from=a&date_from=b", true, 400, ""},
    };
    for (const auto& c : cases) {
        auto r = get(c.target, c.token);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.target;
        }
    }
    {
        auto bad = rest("GET", fmt::format("/api/orders/{}/blank", id), "not-a-token");
        EXPECT_EQ(bad.status, 401);
        EXPECT_EQ(error_of(bad), "требуется авторизация: недействительный или истёкший токен");
    }
    // The write lock is held by a temporary that ends with this statement, so the request that
    // follows can read the selection. With no profile selected the same order gives 404.
    state().profiles->selection.write()->selected.reset();
    auto none = get(fmt::format("/api/orders/{}/blank", id));
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(error_of(none), "не найдено: профиль не выбран");
}

TEST_F(DocumentRoutes, DocumentsAndTheReportComeBackAsPdf) {
    fake_browser();
    const std::int64_t id = make_order(2);
    auto blank = get(fmt::format("/api/orders/{}/blank", id));
    ASSERT_EQ(blank.status, 200) << blank.body;
    EXPECT_EQ(blank.body, "%PDF-1.4 fake");
    // The header is checked for null before it is read, since a missing one would otherwise crash
    // the test.
    ASSERT_NE(blank.header("Content-Type"), nullptr);
    EXPECT_EQ(*blank.header("Content-Type"), "application/pdf");
    EXPECT_EQ(blank.header("Content-Disposition"), nullptr);
    // The work order has no template under retail/shop, so the profile is switched before asking
    // for it, and again for the visit card.
    select_profile("services/autoservice");
    EXPECT_EQ(get(fmt::format("/api/orders/{}/work-order", id)).status, 200);
    select_profile("beauty/salon");
    EXPECT_EQ(get(fmt::format("/api/orders/{}/visit-card", id)).status, 200);

    // An unknown parameter is ignored, and an empty end date is accepted like one not given.
    for (const char* q : {"", "?shop_id=3", "?date_to=", "?date_from=2024-05-01&date_to=2024-05-31"}) {
        auto r = get(std::string("/api/reports/revenue-pdf") + q);
        ASSERT_EQ(r.status, 200) << q << ": " << r.body;
        EXPECT_EQ(*r.header("Content-Type"), "application/pdf");
        EXPECT_TRUE(r.body.starts_with("%PDF-1.4")) << q;
    }
    test::TempDir dir;
    auto all = test::pdf_facts(get("/api/reports/revenue-pdf").body, dir.path(), "all");
    EXPECT_NE(all.text.find("Период: все даты"), std::string::npos) << all.text;
}

// The print cannot end before 3 seconds. The command and the report start after 0.7 and must both
// be answered by 2.5, which is possible only if the print does not hold the database. The last
// check confirms that the print really lasted that long.
TEST_F(DocumentRoutes, CommandsAnswerWhileAPrintRuns) {
    fake_browser("3");
    const std::int64_t id = make_order(2);
    const auto start = std::chrono::steady_clock::now();
    auto printing = std::async(std::launch::async, [&] { return get(fmt::format("/api/orders/{}/blank", id)); });
    std::this_thread::sleep_for(700ms);  // the browser has started
    ok("list_shops");
    auto other = get("/api/reports/revenue-pdf");
    const auto answered = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(other.status, 200);
    EXPECT_LT(answered, 2500ms);
    auto done = printing.get();
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
}
