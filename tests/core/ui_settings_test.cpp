/*
 * Pins down how the interface settings are read, repaired and written. File tests work in a
 * temporary folder of their own, load or save there, and often compare the whole record as one
 * line of JSON, so that a changed default shows up too. Repair tests need no disk: they set
 * members, run sanitize_ui_settings and look at what is left. Loading has two kinds of bad input:
 * a value of the right JSON type with unusable content is repaired in memory, while text that
 * cannot be read or parsed fails the load.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/json.h"
#include "core/ui_settings.h"
#include "support/test_support.h"

using namespace tarvik;
namespace fs = std::filesystem;

namespace {

// Written out by hand rather than produced from a UiSettings, so a change to a default or to the
// key order fails the tests that compare with it. The adjacent literals join into one string.
const char* const kDefaultsCompact =
    R"({"theme":null,"logo":null,"background":null,"auto_backup":true,"print_after_create":true,)"
    R"("theme_mode":"light","accent_color":null,"compact_mode":false,"skin":null})";

// One string comparison then covers every key the record writes, with its order and its nulls.
std::string compact(const UiSettings& s) { return json::write_record(s).dump(); }

// The pointer to member lets one helper serve theme, logo, background and accent_color. The other
// members keep their defaults, and nullopt in the result means that the repair dropped the value.
std::optional<std::string> sanitized(std::optional<std::string> UiSettings::*member, std::string value) {
    UiSettings s;
    s.*member = std::move(value);
    sanitize_ui_settings(s);
    return s.*member;
}

// Holds bare names of the entries directly inside dir. A set is used because directory_iterator
// gives them in no fixed order.
std::set<std::string> setting_names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A data URL of exactly `size` bytes.
std::string data_url(std::size_t size) {
    // The prefix takes 22 bytes, so size must be at least 22; below that the unsigned subtraction
    // would wrap round to a huge count. For 4194304 it appends 4194282 letters.
    std::string s = "data:image/png;base64,";
    s.append(size - s.size(), 'A');
    return s;
}

}  // namespace

TEST(UiSettingsFile, NoFileGivesDefaultsAndCreatesNothing) {
    test::TempDir dir;
    auto s = load_ui_settings(dir.path() / "ui.json");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(compact(*s), kDefaultsCompact);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // Nor in a folder that does not exist.
    auto deeper = load_ui_settings(dir.path() / "absent" / "ui.json");
    ASSERT_TRUE(deeper);
    EXPECT_EQ(compact(*deeper), kDefaultsCompact);
    // The outer folder is still empty, so the load did not create "absent" on its way either.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(UiSettingsFile, UnparsableFilesFailAndStayUntouched) {
    // Blank text, broken JSON, a top level that is no object, known keys of the wrong type, and a
    // key given twice. Null is a wrong type for auto_backup and theme_mode, whereas logo, theme
    // and skin may be null, as the test of missing keys shows.
    const char* const texts[] = {
        "",
        " \n\t\r\n",
        "{",
        R"({"theme_mode":"dark"} x)",
        "[]",
        "null",
        R"({"auto_backup":null})",
        R"({"print_after_create":"yes"})",
        R"({"compact_mode":1})",
        R"({"theme_mode":null})",
        R"({"theme_mode":5})",
        R"({"theme":5})",
        R"({"skin":"a","skin":"b"})",
    };
    for (const char* text : texts) {
        // The assertion below ends the test at the first text that loads, and the trace then tells
        // which one it was.
        SCOPED_TRACE(text);
        test::TempDir dir;
        const fs::path path = dir.path() / "ui.json";
        test::write_file(path, text);
        auto s = load_ui_settings(path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::Config);
        // Only the start of the message is fixed; the reason after the last colon is left open.
        EXPECT_TRUE(s.error().display().starts_with("конфигурация: не удалось разобрать " + path.string() + ": "))
            << s.error().display();
        // A failed load must not put defaults in place of the user's file, so its bytes are
        // compared with what was written.
        EXPECT_EQ(test::read_file(path), text);
    }
}

TEST(UiSettingsFile, UnreadableFilesFail) {
    test::TempDir dir;
    const fs::path bad_bytes = dir.path() / "ui.json";
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. This must fail with the message about
    // reading, not the one about parsing.
    test::write_file(bad_bytes, "{\"skin\":\"\xff\xfe\"}");
    // Something exists under this name but cannot be read as a file, so the load must fail instead
    // of giving the defaults it gives for a missing file.
    const fs::path folder = dir.path() / "folder.json";
    fs::create_directory(folder);

    for (const fs::path& path : {bad_bytes, folder}) {
        SCOPED_TRACE(path.string());
        auto s = load_ui_settings(path);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::Config);
        EXPECT_TRUE(s.error().display().starts_with("конфигурация: не удалось прочитать " + path.string() + ": "))
            << s.error().display();
    }
}

TEST(UiSettingsRead, MissingKeysTakeDefaultsIndependently) {
    struct Case {
        const char* text;
        const char* expected;  // compact JSON of the repaired record
    };
    // The third text lists its keys in another order, with explicit nulls and an unknown key; the
    // unknown one is dropped and the output keeps the record's order. In the fourth, "#ABCDEF"
    // comes back in lower case, which shows that loading also repairs.
    const Case cases[] = {
        {"{}", kDefaultsCompact},
        {R"({"theme_mode":"dark"})",
         R"({"theme":null,"logo":null,"background":null,"auto_backup":true,"print_after_create":true,)"
         R"("theme_mode":"dark","accent_color":null,"compact_mode":false,"skin":null})"},
        {R"({"logo":null,"theme":null,"skin":null,"unknown":{"x":[1]},"theme_mode":"auto","compact_mode":true})",
         R"({"theme":null,"logo":null,"background":null,"auto_backup":true,"print_after_create":true,)"
         R"("theme_mode":"auto","accent_color":null,"compact_mode":true,"skin":null})"},
        {R"({"auto_backup":false,"print_after_create":false,"skin":"midnight","accent_color":"#ABCDEF"})",
         R"({"theme":null,"logo":null,"background":null,"auto_backup":false,"print_after_create":false,)"
         R"("theme_mode":"light","accent_color":"#abcdef","compact_mode":false,"skin":"midnight"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::TempDir dir;
        const fs::path path = dir.path() / "ui.json";
        test::write_file(path, c.text);
        auto s = load_ui_settings(path);
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_EQ(compact(*s), c.expected);
    }
}

TEST(UiSettingsRepair, ThemeMode) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The match is exact, without trimming or folding of case: "Dark" and " dark" both become
    // "light", as does the empty text.
    const Case cases[] = {
        {"light", "light"}, {"dark", "dark"}, {"auto", "auto"}, {"Dark", "light"},
        {" dark", "light"}, {"dark ", "light"}, {"", "light"},  {"night", "light"},
    };
    for (const auto& c : cases) {
        UiSettings s;
        s.theme_mode = c.in;
        sanitize_ui_settings(s);
        EXPECT_EQ(s.theme_mode, c.out) << '"' << c.in << '"';
    }
}

TEST(UiSettingsRepair, Theme) {
    // The number may be 0 and may have leading zeros, since it is kept as text and not normalised.
    const char* const kept[] = {"retail-0", "beauty-12", "services-3", "retail-0001"};
    for (const char* t : kept) EXPECT_EQ(sanitized(&UiSettings::theme, t), t) << t;

    // The limit of 40 counts the whole value. "retail-" takes 7, so 33 digits make 40 and pass,
    // while 34 make 41 and are dropped.
    const std::string forty_one = "retail-" + std::string(34, '1');
    const std::string forty = "retail-" + std::string(33, '1');
    ASSERT_EQ(forty_one.size(), 41u);
    EXPECT_EQ(sanitized(&UiSettings::theme, forty), forty);

    // Nothing is trimmed or lowered here, unlike the accent colour. The last value ends in an
    // Arabic-Indic digit: Unicode calls it a digit, but only 0 to 9 count.
    const std::string dropped[] = {"retail", "retail-", "retail-1a", "retail--1", "Retail-1", "other-1",
                                   forty_one, "", " retail-1", "retail-1 ", "retail_1", "beauty-٣"};
    for (const auto& t : dropped) EXPECT_EQ(sanitized(&UiSettings::theme, t), std::nullopt) << '"' << t << '"';
}

TEST(UiSettingsRepair, AccentColor) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Trimming comes first, then the check for "#" and exactly six hex digits, and the result is
    // in lower case. "# abc12" has the right length of seven, so only a check of each character
    // refuses it. The last value is seven characters long too, though eight bytes in UTF-8.
    const Case cases[] = {
        {"  #AbC123 ", "#abc123"},
        {"#abcdef", "#abcdef"},
        {"#012345", "#012345"},
        {"\t#FFFFFF\n", "#ffffff"},
        {"\u3000#ABCDEF\u00a0", "#abcdef"},  // Unicode white space is trimmed too
        {"#abc", std::nullopt},
        {"abc123", std::nullopt},
        {"#abcdeg", std::nullopt},
        {"#abc1234", std::nullopt},
        {"# abc12", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"#abc12\u00e9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitized(&UiSettings::accent_color, c.in), c.out) << '"' << c.in << '"';
}

TEST(UiSettingsRepair, ImageDataUrls) {
    struct Case {
        const char* name;
        std::string in;
        bool kept;
    };
    // Only the lower-case prefix and the total length decide; what follows the prefix is not
    // looked at. The limit is 4 * 1024 * 1024 = 4194304 bytes, prefix included, and a value of
    // exactly that size is still kept.
    const Case cases[] = {
        {"bare prefix", "data:image/", true},
        {"png", "data:image/png;base64,iVBORw0KGgo=", true},
        {"rest not examined", "data:image/ not really an image ", true},
        {"capital prefix", "DATA:IMAGE/png;base64,AA", false},
        {"text type", "data:text/plain;base64,AA", false},
        {"leading space", " data:image/png;base64,AA", false},
        {"plain url", "https://example.org/logo.png", false},
        {"empty", "", false},
        {"exactly the limit", data_url(4'194'304), true},
        {"one byte over", data_url(4'194'305), false},
    };
    // Both members have the same type and must follow the same rule, so one table serves for both
    // and the trace tells them apart.
    for (auto member : {&UiSettings::logo, &UiSettings::background}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(member == &UiSettings::logo ? "logo" : "background");
            auto out = sanitized(member, c.in);
            if (c.kept)
                EXPECT_EQ(out, c.in) << c.name;
            else
                EXPECT_EQ(out, std::nullopt) << c.name;
        }
    }
}

TEST(UiSettingsRepair, LeavesOtherKeysAlone) {
    UiSettings s;
    s.auto_backup = false;
    s.print_after_create = false;
    s.compact_mode = true;
    // Spaces and capitals would be repaired in accent_color. Here they must survive, which shows
    // that skin is neither trimmed nor lowered.
    s.skin = "  Midnight ";
    sanitize_ui_settings(s);
    EXPECT_FALSE(s.auto_backup);
    EXPECT_FALSE(s.print_after_create);
    EXPECT_TRUE(s.compact_mode);
    EXPECT_EQ(s.skin, "  Midnight ");
}

TEST(UiSettingsFile, LoadRepairsWithoutWritingBack) {
    test::TempDir dir;
    const fs::path path = dir.path() / "ui.json";
    // The types are all right, so the load succeeds, yet each value breaks its own rule: the
    // colour can be repaired, the mode falls back to its default, and the theme and logo are
    // dropped.
    const std::string text = R"({"theme_mode":"Dark","theme":"Retail-1","accent_color":" #ABCDEF","logo":"x"})";
    test::write_file(path, text);

    auto s = load_ui_settings(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->theme_mode, "light");
    EXPECT_EQ(s->theme, std::nullopt);
    EXPECT_EQ(s->accent_color, "#abcdef");
    EXPECT_EQ(s->logo, std::nullopt);
    // The repair lives only in the returned record; the file still says "Dark".
    EXPECT_EQ(test::read_file(path), text);
}

TEST(UiSettingsFile, SaveWritesRepairedRecordInFileForm) {
    test::TempDir dir;
    const fs::path path = dir.path() / "ui.json";
    // The mode and the spaced, upper-case colour need repair. The test looks only at the file, so
    // it does not matter whether parsing or saving does it.
    auto parsed = parse_ui_settings(
        R"({"unknown":1,"theme":"beauty-2","theme_mode":"Dark","accent_color":"#A0B0C0 ","skin":"тёмная \"ночь\""})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_TRUE(save_ui_settings(*parsed, path));

    const std::string expected = R"({
  "theme": "beauty-2",
  "logo": null,
  "background": null,
  "auto_backup": true,
  "print_after_create": true,
  "theme_mode": "light",
  "accent_color": "#a0b0c0",
  "compact_mode": false,
  "skin": "тёмная \"ночь\""
})";
    const std::string written = test::read_file(path);
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(written.starts_with("{\n  "));
    EXPECT_TRUE(written.ends_with("}"));
    EXPECT_EQ(written.find("unknown"), std::string::npos);
    // Replaced through a temporary file that does not outlive the save.
    EXPECT_EQ(setting_names_in(dir.path()), std::set<std::string>{"ui.json"});
}

TEST(UiSettingsFile, SaveThenLoadRoundTrip) {
    test::TempDir dir;
    const fs::path path = dir.path() / "ui.json";
    UiSettings s;
    s.theme = "services-3";
    s.logo = "data:image/svg+xml;utf8,<svg/>";
    // The largest image the repair lets through, so saving and loading must carry the full size
    // without loss.
    s.background = data_url(4'194'304);
    s.auto_backup = false;
    s.theme_mode = "auto";
    s.accent_color = "#00ff7f";
    s.compact_mode = true;
    s.skin = "midnight";
    // Each value set above already passes the repair unchanged, so the loaded record can be
    // compared with s itself.
    ASSERT_TRUE(save_ui_settings(s, path));

    auto back = load_ui_settings(path);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(compact(*back), compact(s));
    EXPECT_EQ(back->skin, "midnight");

    // A second save with only one key resets every other key to its default.
    auto only_mode = parse_ui_settings(R"({"theme_mode":"dark"})");
    ASSERT_TRUE(only_mode);
    ASSERT_TRUE(save_ui_settings(*only_mode, path));
    auto reset = load_ui_settings(path);
    ASSERT_TRUE(reset);
    UiSettings expected;
    expected.theme_mode = "dark";
    EXPECT_EQ(compact(*reset), compact(expected));
}

TEST(UiSettingsFile, SaveCreatesMissingFolders) {
    test::TempDir dir;
    // Neither "a" nor "b" exists yet, so more than one level has to be created.
    const fs::path path = dir.path() / "a" / "b" / "ui.json";
    ASSERT_TRUE(save_ui_settings(UiSettings{}, path));
    auto back = load_ui_settings(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(compact(*back), kDefaultsCompact);
}

TEST(UiSettingsFile, SaveFailures) {
    test::TempDir dir;
    const fs::path blocker = dir.path() / "blocker";
    // A regular file where a parent folder is needed makes the creation fail without any change of
    // permissions, which a privileged user would not be bound by.
    test::write_file(blocker, "a file, not a folder");
    auto no_folder = save_ui_settings(UiSettings{}, blocker / "sub" / "ui.json");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind, ErrorKind::Config);
    // message holds the bare text, while display(), checked in the load tests, puts "конфигурация:
    // " in front of it.
    EXPECT_TRUE(no_folder.error().message.starts_with("не удалось создать " + (blocker / "sub").string() + ": "))
        << no_folder.error().message;

    const fs::path folder = dir.path() / "ui.json";
    // Here the parent folder exists and the target itself is a folder, so the failure comes one
    // step later, at writing, with the other message.
    fs::create_directory(folder);
    auto not_a_file = save_ui_settings(UiSettings{}, folder);
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error().kind, ErrorKind::Config);
    EXPECT_TRUE(not_a_file.error().message.starts_with("не удалось записать " + folder.string() + ": "))
        << not_a_file.error().message;
}

TEST(UiSettingsPath, BesideTheConfigFile) {
    test::TempDir dir;
    auto p = ui_settings_path(dir.path() / "config.json");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, dir.path() / "ui.json");

    // The parent_path() of "/" is "/" itself and not empty, so a check for an empty parent alone
    // would let the second path through.
    for (const char* bad : {"", "/"}) {
        SCOPED_TRACE(bad);
        auto r = ui_settings_path(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Config);
        EXPECT_EQ(r.error().display(), "конфигурация: нет каталога конфигурации");
    }
}
