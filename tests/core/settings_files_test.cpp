// The settings files read at start, config.json and ui.json, when something other than a
// small regular file lies in their place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/config.h"
#include "core/files.h"
#include "core/ui_settings.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

// Brings the two loaders to one shape, so that a single test can drive both: load gives nullopt on
// success and the error otherwise. limit is the largest size in bytes that is still read.
struct Loader {
    const char* file;
    std::size_t limit;
    std::function<std::optional<AppError>(const fs::path&)> load;
};

const Loader kLoaders[] = {
    {"config.json", kSettingsFileLimit,
     [](const fs::path& p) -> std::optional<AppError> {
         auto r = load_sync_config(p);
         if (r) return std::nullopt;
         return r.error();
     }},
    {"ui.json", kUiSettingsFileLimit,
     [](const fs::path& p) -> std::optional<AppError> {
         auto r = load_ui_settings(p);
         if (r) return std::nullopt;
         return r.error();
     }},
};

// Runs the loader on a thread of its own. Should it wait in opening the FIFO, the FIFO's other
// end is opened and closed, which lets it go on: a loader that blocks fails the test instead
// of hanging the suite.
std::optional<AppError> load_without_hanging(const Loader& loader, const fs::path& path, const fs::path& fifo) {
    // A future from std::async waits for its thread when destroyed, so returning early would not
    // get past a stuck loader; it has to be released first.
    auto done = std::async(std::launch::async, loader.load, path);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the loader waits on " << fifo;
        // O_NONBLOCK keeps this open from waiting in its turn: with no reader on the FIFO it fails
        // at once and fd is negative. If the loader is waiting, the open succeeds, and the close
        // then gives the loader an end of file.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return done.get();
}

// The spaces go in before the closing brace, where JSON allows them, so the text stays valid and
// only its size changes: padded("{}", 5) puts three spaces at index 1. json must not be empty, and
// size must not be less than its length, since the subtraction is unsigned.
std::string padded(std::string json, std::size_t size) {
    json.insert(json.size() - 1, size - json.size(), ' ');
    return json;
}

}  // namespace

TEST(SettingsFiles, WhatIsNotASmallRegularFileIsRefusedNamingTheFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& fifo, std::size_t limit)> make;
        // Takes the limit because the refusal for size quotes it; the other reasons ignore it.
        std::function<std::string(std::size_t limit)> reason;
    };
    // The two links show that the type of the target decides, not that of the link. /dev/zero
    // gives bytes without end, so a loader that simply read to the end of the file would never
    // finish.
    const Case cases[] = {
        {"a FIFO", [](const fs::path& f, const fs::path&, std::size_t) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         [](std::size_t) { return std::string("не обычный файл"); }},
        {"a link to a FIFO",
         [](const fs::path& f, const fs::path& fifo, std::size_t) {
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, f);
         },
         [](std::size_t) { return std::string("не обычный файл"); }},
        {"a link to /dev/zero",
         [](const fs::path& f, const fs::path&, std::size_t) { fs::create_symlink("/dev/zero", f); },
         [](std::size_t) { return std::string("не обычный файл"); }},
        {"one byte over the limit",
         [](const fs::path& f, const fs::path&, std::size_t limit) { test::write_file(f, padded("{}", limit + 1)); },
         [](std::size_t limit) { return fmt::format("больше {} байт", limit); }},
    };
    for (const Loader& loader : kLoaders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(loader.file) + " as " + c.name);
            test::TempDir dir;
            const fs::path path = dir.path() / loader.file;
            // This is the path load_without_hanging uses to release a stuck loader. In the first
            // case it is the settings path itself, in the second the target of the link; in the
            // last two nothing exists there.
            const fs::path fifo = std::string(c.name) == "a FIFO" ? path : dir.path() / "pipe";
            c.make(path, fifo, loader.limit);
            // symlink_status looks at the link and does not follow it, so a link replaced by a
            // regular file of defaults would show as a changed type.
            const auto before = fs::symlink_status(path).type();
            auto error = load_without_hanging(loader, path, fifo);
            ASSERT_TRUE(error);
            const std::string shown = error->display();
            // Searched for rather than compared whole, because display() can put the prefix of the
            // error's kind in front.
            EXPECT_NE(shown.find("не удалось прочитать " + path.string() + ": " + c.reason(loader.limit)),
                      std::string::npos)
                << shown;
            EXPECT_EQ(fs::symlink_status(path).type(), before) << "nothing is written in its place";
        }
    }
}

// Together with the case of one byte over the limit, this fixes the edge: the limit itself is
// still accepted. Checking a field shows that the padded text was really parsed.
TEST(SettingsFiles, AFileOfExactlyTheLimitIsRead) {
    test::TempDir dir;
    const fs::path config = dir.path() / "config.json";
    test::write_file(config, padded(R"({"device_id":"d","psk":"k"})", kSettingsFileLimit));
    auto c = load_sync_config(config);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->device_id, "d");

    const fs::path ui = dir.path() / "ui.json";
    test::write_file(ui, padded(R"({"skin":"s"})", kUiSettingsFileLimit));
    auto u = load_ui_settings(ui);
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->skin, "s");
}

TEST(SettingsFiles, WhatWouldBeRefusedWhenReadIsNeverWritten) {
    test::TempDir dir;
    const fs::path config = dir.path() / "config.json";
    SyncConfig c = SyncConfig::json_defaults();
    // The name alone fills the limit, so the keys and quotes around it carry the text past.
    c.device_name.assign(kSettingsFileLimit, 'n');
    auto saved = save_sync_config(c, config);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, fmt::format("не удалось записать {}: больше {} байт", config.string(),
                                                 kSettingsFileLimit));

    const fs::path ui = dir.path() / "ui.json";
    UiSettings s;
    s.skin.emplace(kUiSettingsFileLimit, 's');
    auto written = save_ui_settings(s, ui);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              fmt::format("не удалось записать {}: больше {} байт", ui.string(), kUiSettingsFileLimit));
    // An empty directory rules out a partly written target and also any temporary file left beside
    // it.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SettingsFiles, EachIsWrittenForItsOwnerAloneOverAReadableOne) {
    test::OpenUmask umask;
    test::TempDir dir;
    const std::pair<const char*, std::function<Status(const fs::path&)>> writers[] = {
        {"config.json", [](const fs::path& p) { return save_sync_config(SyncConfig::json_defaults(), p); }},
        {"ui.json", [](const fs::path& p) { return save_ui_settings(UiSettings{}, p); }},
    };
    for (const auto& [file, write] : writers) {
        SCOPED_TRACE(file);
        const fs::path path = dir.path() / file;
        // The file is there beforehand and readable by others, so a writer that only refilled it
        // would leave the mode at 0644 and fail the check below.
        test::write_file(path, "{}");
        ::chmod(path.c_str(), 0644);
        ASSERT_TRUE(write(path));
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}
