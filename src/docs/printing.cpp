/*
 * Prints HTML to PDF by running an installed Chromium-family browser in headless mode. A print
 * renders the template, finds the browser, writes the HTML to a private temporary folder, chooses
 * the headless mode by browser version, runs the process and reads the PDF back. Each browser runs
 * in its own process group, so a timeout, a cancel or the program's stop can end it together with
 * its helpers. The version probe and the print both assert that the database is not held, so
 * callers must release it first. The chosen browser path and the version cache are shared between
 * threads and guarded by locks.
 */
#include "docs/printing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/locks.h"
#include "core/stopping.h"
#include "core/text.h"
#include "docs/template.h"
#include "state/app_state.h"

extern char** environ;

namespace tarvik::docs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The order is the order of preference for find_browser, and the same list is what
// check_browser_file accepts as a browser's file name.
constexpr std::string_view kBrowserNames[] = {
    "chromium",      "chromium-browser",      "google-chrome",       "google-chrome-stable", "google-chrome-beta",
    "chrome",        "microsoft-edge",        "microsoft-edge-stable", "microsoft-edge-beta", "msedge",
};

bool executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string os_error(int err) { return std::system_category().message(err); }

constexpr std::string_view kPrintStopped = "Печать PDF прервана: программа завершает работу.";

// A started process in a group of its own.
struct Child {
    // The leader's pid is also its group's id, because spawn starts it with process group 0. The
    // destructor closes pidfd but neither kills nor reaps, so the code that owns a Child has to
    // finish with wait_until or kill_group.
    pid_t pid = -1;
    int pidfd = -1;

    // Waits for the end until the deadline, a cancel or the program's stop; true once it has
    // ended (reaped).
    bool wait_until(Clock::time_point deadline, int& status, int& wait_error,
                    const std::function<bool()>& cancelled = {}) {
        // The longest sleep between two checks, in milliseconds. A cancel callback has no
        // descriptor to wake the poll, so it is asked about ten times a second; without one, a
        // second is enough because the end of the process and the stop both wake the poll.
        const long long slice = cancelled ? 100 : 1000;
        while (true) {
            if (cancelled && cancelled()) return false;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return true;
            // Only a real waitpid failure sets wait_error. It stays untouched on a cancel, a stop
            // or a passed deadline, which is how the caller tells these apart.
            if (r < 0 && errno != EINTR) {
                wait_error = errno;
                return false;
            }
            auto now = Clock::now();
            if (now >= deadline || stopping()) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // A pidfd becomes readable when the process ends, so the wait finishes at once. The
            // stop descriptor is watched only when there is one. Without a pidfd the loop falls
            // back to checking every 10 ms.
            if (pidfd >= 0) {
                pollfd p[2] = {{pidfd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
                (void)::poll(p, stop_fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, slice)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
            }
        }
    }
    // Kills the whole group (the browser's helpers too) and reaps the leader if still there.
    void kill_group(bool reap) {
        // The negative pid addresses the group. The guard matters: with a pid of 0 the signal
        // would go to this program's own group.
        if (pid > 0) {
            (void)::kill(-pid, SIGKILL);
            // Pass false after wait_until returned true, since the leader is already reaped then
            // and only its helpers remain. Pass true after it returned false, or the killed leader
            // would stay behind as a zombie.
            if (reap) {
                int st = 0;
                while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
                }
            }
        }
    }
    ~Child() {
        if (pidfd >= 0) ::close(pidfd);
    }
};

// posix_spawn with the argument vector as given (no shell), standard input from /dev/null,
// standard output to `out_fd` (or /dev/null), errors to /dev/null, in a new process group.
std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy made on descriptor 1 does not inherit close-on-exec, so a pipe opened with
    // O_CLOEXEC still reaches the child as its output while the original descriptors close at
    // exec.
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A new process inherits blocked and ignored signals from its starter. The mask is emptied and
    // these four signals go back to their default action, so the browser does not run with this
    // program's signal setup.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group numbered by the child's own pid, which is what kill_group relies
    // on.
    posix_spawnattr_setpgroup(&attr, 0);
    // The mask, the defaults and the group set above take effect only through these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The pointers borrow from program and args, which outlive the call. The first entry is the
    // program itself, and the list has to end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so rc is passed on rather than errno.
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

// The print runs behind the program's own work: the browser starts a step lower in priority,
// so on two processors the page's commands still find one. Linux keeps the priority per
// thread and a new process takes its starter's, so this thread lowers its own around the
// start (and raises it back where it may).
std::expected<pid_t, int> spawn_yielding(const std::string& program, const std::vector<std::string>& args) {
    constexpr int kBrowserNice = 5;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a genuine priority, so errno is cleared first and is what tells
    // a failure from a value.
    errno = 0;
    const int before = ::getpriority(PRIO_PROCESS, tid);
    const bool known = errno == 0;
    // A thread at 0 goes to 5 for the start, the browser inherits 5, and the thread asks for 0
    // again. A thread already at 5 or more is left alone.
    if (known && before < kBrowserNice) (void)::setpriority(PRIO_PROCESS, tid, kBrowserNice);
    auto pid = spawn(program, args, -1);
    if (known && before < kBrowserNice) (void)::setpriority(PRIO_PROCESS, tid, before);
    return pid;
}

// Where the system call is not available or fails, pidfd stays negative and wait_until polls by
// time instead.
Child adopt(pid_t pid) {
    Child c;
    c.pid = pid;
#ifdef SYS_pidfd_open
    c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    return c;
}

// An unset variable and an empty one look the same to the callers.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Removes the folder with everything in it on each way out of print_html_to_pdf. Errors are
// dropped, because a destructor must not throw and the print's result is already settled.
struct PrintDir {
    fs::path path;
    ~PrintDir() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Result<std::string> read_pdf(const fs::path& pdf) {
    std::ifstream in(pdf, std::ios::binary);
    if (!in) return std::unexpected(validation_error("Браузер не создал PDF-файл — проверьте путь к браузеру и права на временный каталог"));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the "%PDF-" signature at the start is checked, not the rest of the document.
    if (bytes.size() < 5 || !bytes.starts_with("%PDF-"))
        return std::unexpected(validation_error("Браузер вернул файл, который не является PDF."));
    return bytes;
}

// The probe takes as long as a browser start; its answer holds for as long as the file is the
// same one (path, inode, size and change time), so it is asked once per installed browser.
struct ProbedVersion {
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime {};
    std::optional<std::uint32_t> major;
};

// The file is examined before the probe, so if the browser is replaced while the probe runs, the
// stored identity is that of the old file and the next call probes again. The lock is not held
// during the probe; two threads may then ask the same browser at once, and the later answer is
// stored.
std::optional<std::uint32_t> cached_major_version(const std::string& browser, std::chrono::milliseconds limit) {
    static std::mutex mu;
    static std::map<std::string, ProbedVersion> known;
    struct stat st {};
    if (::stat(browser.c_str(), &st) != 0) return std::nullopt;
    {
        std::lock_guard lock(mu);
        auto it = known.find(browser);
        if (it != known.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
            it->second.mtime.tv_sec == st.st_mtim.tv_sec && it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
            return it->second.major;
    }
    auto major = browser_major_version_within(browser, limit);
    std::lock_guard lock(mu);
    known[browser] = ProbedVersion{st.st_ino, st.st_size, st.st_mtim, major};
    return major;
}

}  // namespace

// The names form the outer loop, so preference beats the order of PATH: "chromium" in the last
// folder is taken before "google-chrome" in the first.
std::optional<std::string> find_browser() {
    const std::string path_env = env_text("PATH");
    for (std::string_view name : kBrowserNames) {
        std::string_view rest(path_env);
        while (!path_env.empty()) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            // Empty PATH entries are skipped rather than read as the current folder.
            if (!dir.empty()) {
                fs::path candidate = fs::path(dir) / name;
                if (executable_file(candidate)) return candidate.string();
            }
            // The last entry has no colon after it, and this is where the search for one name
            // ends.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::nullopt;
}

void set_chosen_browser(const AppState& s, std::string path) {
    if (!s.pdf_browser) return;
    *s.pdf_browser->lock() = std::move(path);
}

// The path is copied while the lock is held, and an empty path means that nothing has been chosen.
std::optional<std::string> chosen_browser(const AppState& s) {
    if (!s.pdf_browser) return std::nullopt;
    std::string p = *s.pdf_browser->lock();
    if (p.empty()) return std::nullopt;
    return p;
}

// Tries the saved choice, the environment variable and then PATH, and says which one answered. A
// saved or environment path whose file is gone is passed over rather than reported. Those two need
// only be regular files here, while find_browser also asks for the right to execute.
std::optional<BrowserPick> pick_browser(const AppState& s) {
    std::error_code ec;
    // A choice the user saved stands before the environment, which only sets a default.
    if (auto chosen = chosen_browser(s); chosen && fs::is_regular_file(*chosen, ec))
        return BrowserPick{std::move(*chosen), "chosen"};
    if (std::string env = env_text("TARVIK_CHROME_PATH"); !env.empty() && fs::is_regular_file(env, ec))
        return BrowserPick{std::move(env), "env"};
    if (auto found = find_browser()) return BrowserPick{std::move(*found), "auto"};
    return std::nullopt;
}

std::optional<std::string> browser_path(const AppState& s) {
    auto pick = pick_browser(s);
    if (!pick) return std::nullopt;
    return std::move(pick->path);
}

// Returns the reason for refusing a path, or none when it is acceptable. The file name is compared
// in lower case without ".exe", so "MSEdge.exe" is matched as "msedge".
std::optional<std::string> check_browser_file(const std::string& path) {
    std::error_code ec;
    const fs::path p(path);
    if (path.empty() || !fs::is_regular_file(p, ec)) return fmt::format("Файл не найден: {}", path);
    std::string name = ascii_lower(p.filename().string());
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    bool known = false;
    for (std::string_view n : kBrowserNames) known = known || name == n;
    if (!known) return fmt::format("Это не браузер Chromium, Chrome или Edge: {}", path);
    if (::access(p.c_str(), X_OK) != 0) return fmt::format("Файл не исполняемый: {}", path);
    return std::nullopt;
}

std::optional<std::uint32_t> browser_major_version(const std::string& browser) {
    return browser_major_version_within(browser, PrintLimits{}.probe);
}

// Runs the browser with --version and takes the first number it prints; "Chromium 112.0" gives
// 112. A failed start, a silent browser and an output without digits all give none. One deadline
// covers both reading the output and waiting for the exit.
std::optional<std::uint32_t> browser_major_version_within(const std::string& browser, std::chrono::milliseconds limit) {
    assert_database_not_held("browser version probe");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // The write end is closed here right after the start. If this process kept it open, the read
    // loop would not see the end of the output and would sit until the deadline.
    auto pid = spawn(browser, {"--version"}, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::nullopt;
    }
    Child child = adopt(*pid);
    const auto deadline = Clock::now() + limit;
    std::string out;
    char buf[512];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (stopping()) break;
        pollfd p[2] = {{fds[0], POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        int r = ::poll(p, stop_fd() >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP))) break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 4096 bytes the output is still read but no longer kept, so a talkative program does
        // not block on a full pipe.
        if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0, err = 0;
    if (!child.wait_until(deadline, status, err)) child.kill_group(true);
    else child.kill_group(false);
    out = repair_utf8(out);
    auto d = out.find_first_of("0123456789");
    if (d == std::string::npos) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = d; i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) {
        v = v * 10 + static_cast<unsigned>(out[i] - '0');
        // Checked after each digit, so a long run of digits is refused well before the 64-bit
        // value could overflow.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Makes the path absolute and encodes it byte by byte: a space becomes %20, and a UTF-8 "é"
// becomes %C3%A9. The loop variable is unsigned so that bytes above 127 give exactly two hex
// digits.
std::string file_url(const fs::path& path) {
    const std::string p = fs::absolute(path).lexically_normal().string();
    std::string out = "file://";
    for (unsigned char c : p) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// One attempt in one headless mode. The browser's exit status does not decide the result; read_pdf
// does, by the file left behind.
Result<std::string> run_browser_print(const std::string& browser, const fs::path& print_dir,
                                      const fs::path& html, const fs::path& pdf, bool legacy,
                                      const PrintLimits& limits) {
    assert_database_not_held("browser print");
    // The browser gets its own profile folder inside the print's temporary one, so it does not
    // join a browser the user already has open, and the profile is deleted with the rest.
    std::vector<std::string> args = {
        legacy ? "--headless" : "--headless=new",
        "--disable-gpu",
        "--disable-extensions",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-pdf-header-footer",
        "--virtual-time-budget=3000",
        "--user-data-dir=" + (print_dir / "profile").string(),
        "--print-to-pdf=" + pdf.string(),
    };
    // The browser's own sandbox cannot start as root; anyone else keeps it.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    args.push_back(file_url(html));
    auto pid = spawn_yielding(browser, args);
    if (!pid) return std::unexpected(validation_error(fmt::format("Не удалось запустить {}: {}", browser, os_error(pid.error()))));
    Child child = adopt(*pid);
    int status = 0, err = 0;
    const auto deadline = Clock::now() + limits.print;
    // False has four causes, told apart in order: a cancel, a waitpid error, the program's stop,
    // and otherwise the deadline. The group is killed first in each case, so no browser is still
    // writing into the folder by intent when it is removed.
    if (!child.wait_until(deadline, status, err, limits.cancelled)) {
        child.kill_group(true);
        if (limits.cancelled && limits.cancelled()) return std::unexpected(validation_error(kPrintCancelled));
        if (err) return std::unexpected(validation_error(fmt::format("Ошибка ожидания браузера: {}", os_error(err))));
        if (stopping()) return std::unexpected(validation_error(kPrintStopped));
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.print).count();
        return std::unexpected(validation_error(fmt::format("{}{} с — браузер не ответил.", kPrintTimedOut, secs)));
    }
    // Helpers the browser left behind go with it.
    child.kill_group(false);
    return read_pdf(pdf);
}

// Failures get the kRenderFailed prefix that document_error looks for. A cancel on the first
// attempt is the exception and keeps its own text.
Result<std::string> print_html_to_pdf(const AppState& s, std::string_view html,
                                      const PrintLimits& limits) {
    auto fail = [](std::string text) { return std::unexpected(validation_error(fmt::format("{}{}", kRenderFailed, text))); };
    auto browser = browser_path(s);
    if (!browser)
        return fail(fmt::format("{} Установите браузер или укажите путь к нему в переменной TARVIK_CHROME_PATH.", kNoBrowserToPrint));
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string pattern = (tmp / fmt::format("tarvik-korfa-pdf-{}-{}-XXXXXX", ::getpid(), ns < 0 ? 0 : ns)).string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards, and it creates
    // the folder for the current user only.
    if (!::mkdtemp(pattern.data()))
        return fail(fmt::format("Не удалось создать временный каталог {}: {}", pattern, os_error(errno)));
    PrintDir dir{pattern};
    const fs::path html_path = dir.path / "doc.html", pdf_path = dir.path / "doc.pdf";
    {
        // Readable by the owner alone, since the HTML can carry a client's name, phone and
        // address. O_EXCL refuses a file that is already there.
        int fd = ::open(html_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail(fmt::format("Не удалось записать HTML документа: {}", os_error(errno)));
        std::size_t done = 0;
        // write may take only part of the data, so the loop continues from where it stopped.
        while (done < html.size()) {
            ssize_t n = ::write(fd, html.data() + done, html.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved before close, which may change errno.
                int e = errno;
                ::close(fd);
                return fail(fmt::format("Не удалось записать HTML документа: {}", os_error(e)));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    auto major = cached_major_version(*browser, limits.probe);
    // 111 starts in the old headless mode and 112 in the new one. An unknown version also starts
    // in the new one and has the retry below to fall back on.
    const bool legacy = major && *major < 112;
    auto first = run_browser_print(*browser, dir.path, html_path, pdf_path, legacy, limits);
    if (first) return first;
    // A cancel is recognised by its exact text and is not followed by a second attempt.
    if (first.error().message == kPrintCancelled) return first;
    // Any other failure in the new mode, a timeout included, is tried once more in the old mode.
    // The second attempt has its own deadline, so the whole print can take about twice
    // limits.print.
    if (!legacy && !stopping()) {
        // A file left by the first attempt must not be read as the result of the second.
        fs::remove(pdf_path, ec);
        if (auto second = run_browser_print(*browser, dir.path, html_path, pdf_path, true, limits)) return second;
    }
    // When both attempts fail, the first one's reason is reported.
    return fail(first.error().message);
}

Result<std::string> render_html_to_pdf(const AppState& s, std::string_view tpl,
                                       const json::Json& context, std::string_view name,
                                       const PrintLimits& limits) {
    // A template error returns from here as it is, without the print prefix and before a browser
    // is looked for.
    auto html = TRY(render_template(tpl, context, name));
    return print_html_to_pdf(s, html, limits);
}

}  // namespace tarvik::docs
