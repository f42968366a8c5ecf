// The profiles store: finding the folders, the selection in profile.json across restarts, the
// directory scan and the template reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "profiles/store.h"
#include "support/test_support.h"

namespace tarvik::profiles {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The tests lay out profile files in a temporary tree, start the store on it and compare what it
// selects, writes and lists. Base and overlay folders feed the scans, while profile.json carries
// the selection from one start to the next. A start reads that file, drops a selection whose
// profile is gone and, when told that the database has data, falls back to a default profile.
// Tests that call start() twice are replaying a restart, so whatever must survive has to be on
// disk by then.
class Store : public ::testing::Test {
protected:
    // The id doubles as a relative path: "retail/shop" becomes retail/shop.json under `dir`, and
    // the cluster folder is made on the way.
    void put(const fs::path& dir, const std::string& id, const std::string& text) {
        fs::path p = dir / (id + ".json");
        fs::create_directories(p.parent_path());
        test::write_file(p, text);
    }
    // A failed start is recorded with its error text and yields a null pointer, so use this only
    // where starting must succeed.
    std::shared_ptr<ProfilesStore> start(bool has_data) {
        auto s = init_profiles_store(dirs_, json_, has_data);
        EXPECT_TRUE(s) << s.error().display();
        return s ? *s : nullptr;
    }
    // Has to stay the first member: the paths below are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir tmp_;
    fs::path base_ = tmp_.path() / "base";
    fs::path overlay_ = tmp_.path() / "data" / "profiles";
    fs::path json_ = tmp_.path() / "data" / "profile.json";
    ProfileDirs dirs_{base_, overlay_};
};

TEST_F(Store, FreshInstallationSelectsNothingAndWritesNothing) {
    put(base_, "retail/shop", R"({"is_default": true})");
    auto s = start(false);
    EXPECT_FALSE(selected_profile_id(*s));
    // With no data there is nothing to choose for, so even an available default must leave no file
    // behind.
    EXPECT_FALSE(fs::exists(json_));
}

TEST_F(Store, BusinessDataSelectsTheFirstDefaultById) {
    put(base_, "retail/shop", R"({"is_default": true, "profile_version": "2.1.0"})");
    put(base_, "beauty/salon", R"({"is_default": true, "profile_version": "3.0.0"})");
    // Sorts before both defaults but is not one itself, so it must be passed over; of the two
    // defaults beauty/salon precedes retail/shop.
    put(base_, "beauty/aaa", R"({"is_default": false})");
    auto s = start(true);
    EXPECT_EQ(selected_profile_id(*s), "beauty/salon");
    // Compared byte for byte: key order, two-space indent, an explicit null for a check that never
    // happened, and no newline at the end.
    EXPECT_EQ(test::read_file(json_),
              "{\n  \"selected\": \"beauty/salon\",\n  \"installed_version\": \"3.0.0\",\n  \"last_check_at\": null\n}");
}

TEST_F(Store, SelectionSurvivesARestart) {
    put(base_, "retail/shop", R"({"profile_version": "1.2.0"})");
    auto first = start(false);
    {
        // This changes the selection in memory only. The inner block ends `sel` before
        // write_profile_selection saves the result to disk.
        auto sel = first->selection.write();
        *sel = {"retail/shop", "1.2.0", "2026-01-15T09:30:00+00:00"};
    }
    ASSERT_TRUE(write_profile_selection(*first));
    // Started with data this time, yet the stored choice, its version and its check time must come
    // back as they were.
    auto second = start(true);
    EXPECT_EQ(*second->selection.read(), (StoredSelection{"retail/shop", "1.2.0", "2026-01-15T09:30:00+00:00"}));
    EXPECT_EQ(*profile_json_path(*second), json_);
}

TEST_F(Store, AGoneProfileLosesTheSelectionButKeepsTheLastCheck) {
    put(base_, "retail/shop", R"({"is_default": true})");
    fs::create_directories(json_.parent_path());
    // Neither id has a file under base_. Since start() is told there is no data, the default
    // retail/shop must not step in, which leaves the cleared state visible.
    for (const char* id : {"beauty/gone", "Bad/id"}) {
        test::write_file(json_, fmt::format(R"({{"selected": "{}", "installed_version": "9", "last_check_at": "t"}})", id));
        auto s = start(false);
        // The installed version belongs to the lost profile and goes with it; the check time does
        // not depend on the profile. The file on disk is rewritten to match.
        EXPECT_EQ(*s->selection.read(), (StoredSelection{std::nullopt, std::nullopt, "t"})) << id;
        EXPECT_EQ(test::read_file(json_),
                  "{\n  \"selected\": null,\n  \"installed_version\": null,\n  \"last_check_at\": \"t\"\n}");
    }
    // The same loss with data present ends in the default instead of in no selection.
    test::write_file(json_, R"({"selected": "beauty/gone"})");
    EXPECT_EQ(selected_profile_id(*start(true)), "retail/shop");
    // A file that exists but does not parse still counts as present.
    put(base_, "beauty/broken", "{");
    // retail/shop is still a default here, so treating the broken file as gone would show up as
    // retail/shop.
    test::write_file(json_, R"({"selected": "beauty/broken"})");
    EXPECT_EQ(selected_profile_id(*start(true)), "beauty/broken");
}

TEST_F(Store, SelectionFileReadRules) {
    struct Case {
        const char* text;
        bool readable;
    };
    // Absent keys, nulls and unknown keys are accepted, even a repeated key inside an unknown
    // value. A repeated `selected` is refused although both values agree, and blank text does not
    // count as an empty object.
    const Case cases[] = {
        {"{}", true},
        {R"({"selected": null, "installed_version": null})", true},
        {R"({"last_check_at": "x", "other": [1, {"a": 1, "a": 2}], "selected": "retail/shop"})", true},
        {"", false},
        {" \n\t", false},
        {R"({"selected": 5})", false},
        {R"({"selected": "a/b", "selected": "a/b"})", false},
        {R"({} x)", false},
        {R"([])", false},
    };
    fs::create_directories(json_.parent_path());
    for (const Case& c : cases) {
        test::write_file(json_, c.text);
        auto sel = read_selection_file(json_);
        EXPECT_EQ(sel.has_value(), c.readable) << c.text;
        if (sel) continue;
        EXPECT_EQ(sel.error().kind, ErrorKind::Config);
        EXPECT_TRUE(sel.error().message.starts_with("не удалось прочитать выбор профиля " + json_.string() + ": "))
            << sel.error().message;
        // An unreadable selection stops the start rather than passing for "nothing selected",
        // which would let a default overwrite the choice.
        auto s = init_profiles_store(dirs_, json_, false);
        EXPECT_FALSE(s) << c.text;
    }
    fs::remove(json_);
    // A folder in the file's place fails while reading, before any parsing, hence Io where the
    // cases above give Config.
    fs::create_directories(json_);
    auto folder = read_selection_file(json_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::Io);
}

TEST_F(Store, SelectionFileIsReplacedAsAWhole) {
    fs::create_directories(json_.parent_path());
    test::write_file(json_, R"({"selected": "old/one"})");
    // A second name for the old file: an in-place rewrite would change what it shows.
    fs::path old_link = tmp_.path() / "old-link";
    fs::create_hard_link(json_, old_link);
    ASSERT_TRUE(write_selection_file({"retail/shop", "1.0.0", std::nullopt}, json_));
    EXPECT_EQ(test::read_file(old_link), R"({"selected": "old/one"})");
    EXPECT_EQ(test::read_file(json_),
              "{\n  \"selected\": \"retail/shop\",\n  \"installed_version\": \"1.0.0\",\n  \"last_check_at\": null\n}");
    // Only profile.json may remain, so a temporary file left by the replacement would be counted.
    // The hard link lies one level up and does not add to the count.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(json_.parent_path())) ++files;
    EXPECT_EQ(files, 1);
    // Missing parents are made; quotes and non-ASCII are written as JSON.
    fs::path deep = tmp_.path() / "x" / "y" / "profile.json";
    ASSERT_TRUE(write_selection_file({"a\"b", "в1", "t"}, deep));
    EXPECT_EQ(*read_selection_file(deep), (StoredSelection{"a\"b", "в1", "t"}));
}

TEST_F(Store, ScanMergesOverlayAndSkipsWhatIsNoProfile) {
    put(base_, "retail/shop", R"({"name": "base shop", "description": "d"})");
    put(base_, "retail/home", R"({"name": "home", "is_default": true})");
    put(base_, "retail/broken", "{");
    put(overlay_, "retail/shop", R"({"name": "overlay shop"})");
    put(overlay_, "beauty/salon", R"({"name": "salon"})");
    // These strays each break one rule: the extension's case, the extension itself, a file with no
    // cluster folder, a file one level too deep, and a cluster that is a symlink. If the link were
    // followed, linked/home and linked/shop would be listed too.
    test::write_file(base_ / "retail" / "Shop.JSON", "{}");
    test::write_file(base_ / "retail" / "notes.txt", "{}");
    test::write_file(base_ / "top.json", "{}");
    fs::create_directories(base_ / "retail" / "deeper");
    test::write_file(base_ / "retail" / "deeper" / "x.json", "{}");
    fs::create_directory_symlink(base_ / "retail", base_ / "linked");
    auto found = scan_profile_dirs(dirs_);
    ASSERT_TRUE(found) << found.error().display();
    std::vector<std::string> ids;
    for (const auto& d : *found) ids.push_back(d.id);
    // One sorted list covers both folders, and retail/broken is missing because it does not parse.
    EXPECT_EQ(ids, (std::vector<std::string>{"beauty/salon", "retail/home", "retail/shop"}));
    EXPECT_EQ((*found)[2].name, "overlay shop");
    // The overlay file replaces the base file whole: the base's "d" is not merged in where the
    // overlay has no description.
    EXPECT_EQ((*found)[2].description, "");
    EXPECT_TRUE((*found)[1].is_default);
    EXPECT_EQ((*found)[0].cluster, "beauty");
    EXPECT_EQ((*found)[0].subtype, "salon");

    EXPECT_TRUE(profile_exists(dirs_, "beauty/salon"));
    // Existence asks only for the file, so a profile the scan leaves out can still exist.
    EXPECT_TRUE(profile_exists(dirs_, "retail/broken"));
    EXPECT_FALSE(profile_exists(dirs_, "retail/none"));
    // Joined to base_, this path leads back to the real retail/shop.json, so the refusal has to
    // come from the id and not from a missing file.
    EXPECT_FALSE(profile_exists(dirs_, "../base/retail/shop"));
    EXPECT_TRUE(scan_profile_dirs({tmp_.path() / "none", tmp_.path() / "none2"})->empty());
}

TEST_F(Store, ScanFailsOnAnUnlistableCluster) {
    // Root can list a folder of mode 0, so the scan would succeed and the test would fail for no
    // reason.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    put(base_, "retail/shop", "{}");
    ::chmod((base_ / "retail").c_str(), 0);
    // The mode is restored before the first assertion can leave the test, so the temporary folder
    // can still be removed.
    auto found = scan_profile_dirs(dirs_);
    ::chmod((base_ / "retail").c_str(), 0755);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::Io);
}

TEST_F(Store, ClusterNamesThatAreNotUnicodeAreShownWithReplacement) {
    put(base_, std::string("a\xFF") + "/x", "{}");
    auto found = scan_profile_dir(base_);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // Byte FF never occurs in UTF-8; the id shows U+FFFD, encoded as EF BF BD, in its place.
    EXPECT_EQ((*found)[0].id, "a\xEF\xBF\xBD/x");
}

TEST_F(Store, WithoutABaseFolderTheBuiltInPresetsServeAndTheDataFolderOverridesThem) {
    // An empty base is what switches the store to the presets compiled into the program.
    dirs_.base.clear();
    auto bundled = scan_profile_dir(test::source_profiles_dir());
    ASSERT_TRUE(bundled);
    ASSERT_EQ(bundled->size(), builtin_profile_presets().size());
    auto found = scan_profile_dirs(dirs_);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), bundled->size());
    // The lists are compared index by index, and the merged scan is ordered by id, so this one
    // must be too.
    std::ranges::sort(*bundled, {}, &ProfileDescriptor::id);
    for (std::size_t i = 0; i < found->size(); ++i) {
        const auto &a = (*found)[i], &b = (*bundled)[i];
        EXPECT_EQ(std::tie(a.id, a.cluster, a.subtype, a.name, a.description, a.is_default),
                  std::tie(b.id, b.cluster, b.subtype, b.name, b.description, b.is_default));
    }
    EXPECT_TRUE(profile_exists(dirs_, "beauty/salon"));
    EXPECT_FALSE(profile_exists(dirs_, "beauty/none"));
    EXPECT_FALSE(profile_exists(dirs_, "../retail/shop"));
    auto salon = load_profile(dirs_, "beauty/salon");
    ASSERT_TRUE(salon) << salon.error().display();
    EXPECT_EQ(salon->name, "Салон красоты");
    EXPECT_EQ(load_profile(dirs_, "beauty/none").error().kind, ErrorKind::NotFound);
    // A database with data and nothing chosen takes the presets' default.
    auto s = start(true);
    EXPECT_EQ(selected_profile_id(*s), "retail/shop");

    // The data folder's profiles win over the presets and add to them.
    put(overlay_, "retail/shop", R"({"name": "Свой магазин"})");
    put(overlay_, "retail/extra", R"({"name": "Ещё"})");
    auto mixed = scan_profile_dirs(dirs_);
    ASSERT_TRUE(mixed);
    // One more, not two: retail/shop takes the place of a preset and only retail/extra is new.
    EXPECT_EQ(mixed->size(), bundled->size() + 1);
    EXPECT_EQ(load_profile(dirs_, "retail/shop")->name, "Свой магазин");
    EXPECT_TRUE(profile_exists(dirs_, "retail/extra"));
}

TEST(ProfileDirsTest, ResourceCandidatesInOrder) {
    TempDir r;
    fs::path data = r.path() / "data";
    // No folder beside the program: no base folder, the built-in presets serve.
    EXPECT_TRUE(resolve_profile_dirs(r.path(), data).base.empty());
    // The overlay path is given although nothing has created that folder.
    EXPECT_EQ(resolve_profile_dirs(r.path(), data).overlay, data / "profiles");
    fs::create_directories(r.path() / "profiles" / "retail");
    EXPECT_EQ(resolve_profile_dirs(r.path(), data).base, r.path() / "profiles");
    // The folder from the step before is still there, so this shows which of the two wins when
    // both exist.
    fs::create_directories(r.path() / "resources" / "profiles" / "retail");
    EXPECT_EQ(resolve_profile_dirs(r.path(), data).base, r.path() / "resources" / "profiles");
    // The source tree's folder holds the 25 bundled presets.
    auto found = scan_profile_dir(test::source_profiles_dir());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 25u);
}

}  // namespace
}  // namespace tarvik::profiles
