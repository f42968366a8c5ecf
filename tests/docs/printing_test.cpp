// The browser road with fake browsers (shell scripts named like one): the argument vector, the
// legacy retry, the refusals of a missing or false PDF, the time limit that kills the whole
// process group, the private print folder removed after every print, and the choice of browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "docs/printing.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tarvik;
using namespace std::chrono_literals;

namespace {

// The browser script's part that finds the PDF path and logs its arguments, one run a line.
constexpr const char* kPrologue = R"sh(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do
  case "$a" in
    --version) echo '@VERSION@'; exit 0 ;;
    --print-to-pdf=*) out="${a#--print-to-pdf=}" ;;
  esac
done
echo "$*" >> "$here/runs.log"
)sh";

// Each test gets two folders of its own: `dir_` holds the fake browser and whatever its script
// writes, `tmp_` the place where print folders appear. Keeping them apart lets a test remove
// nothing itself and still tell a leftover print folder from its own files.
class Printing : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR already names this folder when the members are built, but the folder itself is
        // made only here, so it must exist before a test prints or lists it.
        fs::create_directories(tmp_.path() / "tmp");
        state_.pdf_browser = std::make_shared<Guarded<std::string>>("pdf", std::string{});
    }
    // A fake browser named "chromium" with the given body after the prologue.
    std::string browser(const std::string& body, const std::string& version = "Chromium 120.0.6099.130") {
        // The path is the same on every call, so a second call in one test replaces the earlier
        // script instead of adding a browser.
        const fs::path p = dir_.path() / "chromium";
        std::string text = kPrologue;
        // 9 is the length of the placeholder. The version lands inside single quotes in the
        // script, so it must not hold a single quote itself.
        text.replace(text.find("@VERSION@"), 9, version);
        test::write_file(p, text + body);
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    // Gives one entry for each print run. A version probe leaves the script before the line that
    // logs, so it is not counted, and a log that was never written gives an empty list.
    std::vector<std::string> runs() {
        std::ifstream in(dir_.path() / "runs.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Looks only at the top level of the temporary folder and stops at the first name with the
    // prefix.
    bool print_folders_left() {
        for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp"))
            if (e.path().filename().string().starts_with("tarvik-korfa-pdf-")) return true;
        return false;
    }
    // Fills the template before printing, so the browser should receive `<p>Привет</p>`; the
    // limits matter only to the test with a hanging browser.
    Result<std::string> print(const docs::PrintLimits& limits = {}) {
        return docs::render_html_to_pdf(state_, "<p>{{x}}</p>", json::Json{{"x", "Привет"}}, "doc", limits);
    }

    test::TempDir dir_, tmp_;
    // Reads `tmp_`, so it has to stay declared after it: members are built in the order of
    // declaration.
    test::ScopedEnv tmpdir_{"TMPDIR", (tmp_.path() / "tmp").c_str()};
    test::ScopedEnv chrome_{"TARVIK_CHROME_PATH", nullptr};
    AppState state_;
};

// Polls /proc up to 200 times, 10 ms apart, so about 2 seconds before it gives up. A file that
// cannot be opened reads as empty and means the process has ended; state Z after the bracketed
// command name is a killed process that its parent has not yet reaped, which counts as gone too.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (all.empty() || all.find(") Z ") != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST_F(Printing, PrintsWithTheArgumentVectorAndRemovesItsFolder) {
    // The script takes its last argument as the page's URL and copies the page beside itself,
    // because the print folder is gone by the time the test looks. In the shell's printf `%%`
    // writes one percent sign, hence the single one expected below.
    test::ScopedEnv env("TARVIK_CHROME_PATH", browser(R"sh(html="$(eval echo \${$#})"
printf '%%PDF-1.4 fake' > "$out"
cp "${html#file://}" "$here/seen.html" 2>/dev/null || true
)sh").c_str());
    auto pdf = print();
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(*pdf, "%PDF-1.4 fake");
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    // The space at the end proves that the flag stands alone as the first argument.
    EXPECT_TRUE(r[0].starts_with("--headless=new ")) << r[0];
    for (const char* flag : {"--disable-gpu", "--disable-extensions", "--no-first-run", "--no-default-browser-check",
                             "--no-pdf-header-footer", "--virtual-time-budget=3000", "--disable-background-networking",
                             "--user-data-dir=", "--print-to-pdf="})
        EXPECT_NE(r[0].find(flag), std::string::npos) << flag;
    // The sandbox flag must be there exactly when the tests run as root, and absent for an
    // ordinary user.
    EXPECT_EQ(r[0].find("--no-sandbox") != std::string::npos, ::geteuid() == 0);
    EXPECT_NE(r[0].find(" file://"), std::string::npos);
    EXPECT_EQ(test::read_file(dir_.path() / "seen.html"), "<p>Привет</p>");
    EXPECT_FALSE(print_folders_left());
}

TEST_F(Printing, NoPdfIsRetriedInLegacyModeAndTheFirstErrorReported) {
    // The script ends with success but writes no file, so the missing PDF alone has to count as
    // the failure.
    test::ScopedEnv env("TARVIK_CHROME_PATH", browser("exit 0\n").c_str());
    auto pdf = print();
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message, "Ошибка рендеринга PDF: Браузер не создал PDF-файл — проверьте путь к браузеру и права на временный каталог");
    auto r = runs();
    // Version 120 starts in the new headless mode, and the missing file leads to a second run in
    // the old one. The space after `--headless` below keeps `--headless=new` from matching.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].starts_with("--headless=new "));
    EXPECT_TRUE(r[1].starts_with("--headless "));
    EXPECT_FALSE(print_folders_left());
}

TEST_F(Printing, AnOldBrowserPrintsInLegacyModeOnce) {
    // Version 111 goes straight to the old mode, so the log has one line rather than two. The file
    // exists here but begins with `<html>`, which gives a different message from a missing file.
    test::ScopedEnv env("TARVIK_CHROME_PATH", browser("printf '<html>' > \"$out\"\n", "Chromium 111.0.5563.64").c_str());
    auto pdf = print();
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message, "Ошибка рендеринга PDF: Браузер вернул файл, который не является PDF.");
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].starts_with("--headless "));
}

// The major version is the number before the first dot, wherever it stands in the line: "Microsoft
// Edge 121.0.2277.83" gives 121. 99999999999 is above 4294967295, the largest 32-bit value, and
// gives nothing rather than a wrapped number.
TEST_F(Printing, VersionProbe) {
    struct Case { const char* line; std::optional<std::uint32_t> want; } cases[] = {
        {"Chromium 111.0.5563.64", 111}, {"Microsoft Edge 121.0.2277.83", 121}, {"", std::nullopt},
        {"no digits", std::nullopt}, {"v99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(docs::browser_major_version(browser("", c.line)), c.want) << c.line;
    // A program that cannot be started gives no version, the same answer as a line without digits.
    EXPECT_EQ(docs::browser_major_version((dir_.path() / "missing").string()), std::nullopt);
}

TEST_F(Printing, AHangingBrowserAndItsChildAreKilledAtTheTimeLimit) {
    // The script starts a child, notes both ids and never ends; its version probe hangs too.
    const std::string hang = R"sh(sleep 300 &
echo $! > "$here/child.pid"
echo $$ > "$here/parent.pid"
wait
)sh";
    // Written without the common prologue, since that one answers the version probe at once. Here
    // the probe waits on a sleeping child before reaching the log line, so only print runs are
    // logged.
    test::write_file(dir_.path() / "chromium", std::string("#!/bin/sh\nhere=$(dirname \"$0\")\n") +
                                                   "case \"$1\" in --version) sleep 300 & wait ;; esac\n" +
                                                   "echo run >> \"$here/runs.log\"\n" + hang);
    fs::permissions(dir_.path() / "chromium", fs::perms::owner_all);
    test::ScopedEnv env("TARVIK_CHROME_PATH", (dir_.path() / "chromium").c_str());
    const auto start = std::chrono::steady_clock::now();
    // One probe of 300 ms and two prints of 1000 ms come to about 2.3 seconds, well under the 5
    // allowed below and far from the script's 300-second sleep.
    auto pdf = print({.print = 1000ms, .probe = 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message, "Ошибка рендеринга PDF: Печать PDF не завершилась за 1 с — браузер не ответил.");
    EXPECT_LT(took, 5s);
    EXPECT_EQ(runs().size(), 2u);  // the legacy retry ran too
    // Each run overwrites both id files, so these ids belong to the last run. The child is checked
    // apart from its parent because killing the script alone would leave the sleep running.
    const pid_t parent = std::stoi(test::read_file(dir_.path() / "parent.pid"));
    const pid_t child = std::stoi(test::read_file(dir_.path() / "child.pid"));
    EXPECT_TRUE(process_gone(parent));
    EXPECT_TRUE(process_gone(child));
    EXPECT_FALSE(print_folders_left());
}

TEST_F(Printing, WithoutABrowserNothingIsMadeAndATemplateErrorComesFirst) {
    // PATH leads only to a folder where no browser was written, and the variable names a file that
    // does not exist, so every place searched comes up empty.
    test::ScopedEnv path("PATH", dir_.path().c_str());
    test::ScopedEnv env("TARVIK_CHROME_PATH", (dir_.path() / "nothing").c_str());
    auto pdf = print();
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error().message, "Ошибка рендеринга PDF: Для печати PDF нужен Google Chrome или Microsoft Edge (Chromium). "
                           "Установите браузер или укажите путь к нему в переменной TARVIK_CHROME_PATH.");
    EXPECT_FALSE(print_folders_left());
    // There is still no browser, yet the error is about the unclosed block: the template is
    // rendered before a browser is looked for. The message opens with the document name passed in.
    auto broken = docs::render_html_to_pdf(state_, "{{#if a}}", json::Json::object(), "order_blank");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "order_blank: ошибка шаблона: В шаблоне есть незакрытый блок");
}

TEST_F(Printing, TheBrowserIsTheChosenThenTheEnvironmentsThenOneOnPath) {
    const std::string on_path = browser("");
    // The first entry does not exist, so the search has to go on past it to the next folder.
    test::ScopedEnv path("PATH", (std::string("/nonexistent:") + dir_.path().string()).c_str());
    EXPECT_EQ(docs::find_browser(), on_path);
    EXPECT_EQ(docs::browser_path(state_), on_path);
    test::TempDir other;
    // Both names pass as browsers but lie outside PATH, so a result from this folder can only come
    // from the choice or the environment.
    const fs::path chosen = other.path() / "google-chrome", outside = other.path() / "msedge";
    for (const fs::path& p : {chosen, outside}) {
        test::write_file(p, "#!/bin/sh\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    {
        test::ScopedEnv env("TARVIK_CHROME_PATH", outside.c_str());
        EXPECT_EQ(docs::browser_path(state_), outside.string());
        docs::set_chosen_browser(state_, chosen.string());  // the user's choice stands before it
        EXPECT_EQ(docs::browser_path(state_), chosen.string());
        EXPECT_EQ(docs::pick_browser(state_)->source, "chosen");
        docs::set_chosen_browser(state_, "");  // a reset returns to the environment
        EXPECT_EQ(docs::browser_path(state_), outside.string());
        EXPECT_EQ(docs::pick_browser(state_)->source, "env");
    }
    {
        // The folder exists and even holds two browsers, but the variable must name a file; the
        // search falls back to PATH and reports "auto".
        test::ScopedEnv folder("TARVIK_CHROME_PATH", other.path().c_str());  // a folder is passed over
        EXPECT_EQ(docs::browser_path(state_), on_path);
        EXPECT_EQ(docs::pick_browser(state_)->source, "auto");
    }
}

// The check returns a value when it refuses and nothing when it accepts, so EXPECT_TRUE here means
// refused. The file `sh` is executable but wrongly named, `msedge` is rightly named but not
// executable, and a folder and an empty path fail as well.
TEST_F(Printing, OnlyAnExecutableFileNamedLikeABrowserMayBeChosen) {
    const std::string ok = browser("");
    EXPECT_EQ(docs::check_browser_file(ok), std::nullopt);
    const fs::path shell = dir_.path() / "sh";
    test::write_file(shell, "#!/bin/sh\n");
    fs::permissions(shell, fs::perms::owner_all);
    const fs::path plain = dir_.path() / "msedge";
    test::write_file(plain, "x");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(docs::check_browser_file(shell.string()));
    EXPECT_TRUE(docs::check_browser_file(plain.string()));
    EXPECT_TRUE(docs::check_browser_file(dir_.path().string()));
    EXPECT_TRUE(docs::check_browser_file(""));
}

// Slashes stay as they are, while a space, `#` and every byte of a Cyrillic letter are encoded:
// "О" is two bytes in UTF-8 and becomes %D0%9E. A bare `#` would start a fragment and cut the path
// short.
TEST(FileUrl, PercentEncodesThePath) {
    EXPECT_EQ(docs::file_url("/tmp/a b/Отчёт #1.html"),
              "file:///tmp/a%20b/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%231.html");
    EXPECT_EQ(docs::file_url("/x/doc.html"), "file:///x/doc.html");
}
