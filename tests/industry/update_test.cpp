// The profile update against a real profile service on a loopback port: what it installs, what
// it refuses, and that nothing it refuses reaches the disk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

#include "core/json.h"
#include "net/http.h"
#include "platform/password.h"
#include "profiles/store.h"
#include "profiles/update.h"
#include "users/users_app.h"

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;

// Runs profiles_update against an HTTP server on a loopback port that answers from a table of
// paths and notes each path asked for. A test first serves a manifest and the profile bodies, then
// calls the command, then looks at the reply, the files in the overlay, the stored selection and
// the events sent to the page. The table and the list of requests are shared with the server's
// handler and are reached under one mutex. The base folder holds retail/shop and retail/kiosk at
// version 1.0.0, against which the manifest's versions are measured.
struct Served {
    int status = 200;
    std::string body;
    std::string location;  // for a redirect
};

// Keeps the events in the order they were sent. The list has no lock, so it is read only after the
// command has answered.
class RecordingApp : public AppHandle {
public:
    void emit(std::string_view event, const json::Json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    bool close_window(std::string_view) override { return false; }
    bool show_window(std::string_view) override { return false; }
    bool focus_window(std::string_view) override { return false; }
    std::vector<std::pair<std::string, json::Json>> events;
};

// The id is split at its first slash: "retail/shop" gives cluster "retail" and subtype "shop". The
// same id and version give the same text each time, so a digest taken from one call fits a body
// made by another.
std::string profile_text(const std::string& id, const std::string& version) {
    auto slash = id.find('/');
    json::Json p = {{"schema_version", 1},         {"profile_version", version},
                    {"id", id},                    {"cluster", id.substr(0, slash)},
                    {"subtype", id.substr(slash + 1)}, {"name", "Профиль " + id}};
    return p.dump();
}

struct Entry {
    std::string id;
    std::string version;
    std::string url;
    std::string sha256;  // of the served body unless given
};

// Every regular file under the folder, as paths relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
    // A folder that does not exist sets ec and yields an empty list, which is what the tests want
    // of an overlay nothing was written to. Empty folders are not seen. The result is sorted
    // because the order of a directory walk is unspecified.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are destroyed in reverse order, so the table, the request list and their mutex go before
// server_, whose handler uses them. Closing the server in TearDown does it while they still exist.
class UpdateTest : public UsersApp {
protected:
    void SetUp() override {
        // The base fixture comes first, since state() and owner() below belong to it. The profiles
        // must lie on disk before the store is built over them.
        UsersApp::SetUp();
        fs::create_directories(base() / "retail");
        write_file(base() / "retail" / "shop.json", profile_text("retail/shop", "1.0.0"));
        write_file(base() / "retail" / "kiosk.json", profile_text("retail/kiosk", "1.0.0"));
        auto store = profiles::init_profiles_store({base(), overlay()}, root_.path() / "profile.json", false);
        ASSERT_TRUE(store) << store.error().display();
        state().profiles = *store;
        state().app = app_;
        owner();  // the update needs somebody signed in
        // Port 0 lets the system pick a free port, so the service address can be put together only
        // once the server listens.
        auto server = net::listen_http(
            rt_, "127.0.0.1", 0,
            [this](net::HttpRequest req, std::shared_ptr<net::Responder> r) {
                std::lock_guard lk(mu_);
                // Noted before the lookup, so a path that ends in 404 counts as requested too.
                requests_.push_back(req.path);
                auto it = served_.find(req.path);
                if (it == served_.end()) return r->reply(net::HttpResponse::text(404, "no"));
                auto reply = net::HttpResponse::text(it->second.status, it->second.body);
                if (!it->second.location.empty()) reply.with_header("Location", it->second.location);
                r->reply(std::move(reply));
            },
            {});
        ASSERT_TRUE(server) << server.error().display();
        server_ = *server;
        service_ = fmt::format("http://127.0.0.1:{}/profiles/api/v1", server_->port());
        set_service(service_);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT ended SetUp early, and then there may be no server.
        if (server_) server_->close();
        UsersApp::TearDown();
    }

    fs::path base() const { return root_.path() / "base"; }
    fs::path overlay() const { return root_.path() / "overlay"; }
    void set_service(const std::string& url) {
        write_file(profiles::profile_service_settings_path(state().config_path), json::Json({{"base_url", url}}).dump());
    }
    void serve(const std::string& path, std::string body, int status = 200, std::string location = {}) {
        std::lock_guard lk(mu_);
        // Replaces what the path served before, so the cases of one test can reuse the same paths.
        served_[path] = Served{status, std::move(body), std::move(location)};
    }
    // The manifest at its place; each entry's body at /profiles/api/v1/<url> unless already served.
    void serve_manifest(const std::vector<Entry>& entries, const std::map<std::string, std::string>& bodies = {}) {
        json::Json list = json::Json::array();
        for (const auto& e : entries) {
            // With no digest given, the one of the body really served is used. A case that only
            // swaps the body therefore passes the digest check and is refused for the reason it is
            // about.
            std::string sha = e.sha256;
            if (sha.empty()) {
                auto b = bodies.find(e.id);
                sha = platform::sha256_hex(b != bodies.end() ? b->second : profile_text(e.id, e.version));
            }
            list.push_back({{"id", e.id}, {"version", e.version}, {"url", e.url}, {"sha256", sha}});
        }
        serve("/profiles/api/v1/manifest.json", json::Json({{"latest_version", "2026.02"}, {"profiles", list}}).dump());
        for (const auto& e : entries) {
            // Absolute addresses are not this server's to answer. The check is by bare prefix, so
            // "https-less/none.json" is skipped as well and gets no body here, although it is a
            // relative address.
            if (e.url.starts_with("http")) continue;
            // Leading slashes are dropped to match how the update joins addresses:
            // "//files/salon.json" is served at /profiles/api/v1/files/salon.json.
            std::string path = e.url;
            while (path.starts_with('/')) path.erase(0, 1);
            auto b = bodies.find(e.id);
            serve("/profiles/api/v1/" + path, b != bodies.end() ? b->second : profile_text(e.id, e.version));
        }
    }
    // Sets the choice in memory only; it reaches profile.json when a command writes the selection.
    void select(const std::string& id) { state().profiles->selection.write()->selected = id; }
    profiles::StoredSelection stored() {
        // No profile.json exists until something stores a selection, so a missing file has to read
        // as an empty selection and not as an error.
        auto sel = profiles::read_selection_file(root_.path() / "profile.json");
        EXPECT_TRUE(sel) << sel.error().display();
        return sel ? *sel : profiles::StoredSelection{};
    }
    bool requested(const std::string& path) {
        std::lock_guard lk(mu_);
        return std::find(requests_.begin(), requests_.end(), path) != requests_.end();
    }

    TempDir root_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
    std::string service_;

private:
    net::Runtime rt_{1};
    std::shared_ptr<net::HttpServer> server_;
    std::mutex mu_;
    std::map<std::string, Served> served_;
    std::vector<std::string> requests_;
};

TEST_F(UpdateTest, InstallsWhatDiffersAndTellsThePage) {
    select("retail/shop");
    std::string digest = platform::sha256_hex(profile_text("retail/shop", "2.0.0"));
    // The manifest's digest is in upper case here, so the comparison must not depend on the case
    // of the hex digits.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One entry for each way to go: shop is installed in another version, salon is not installed,
    // kiosk is installed in the same version and must not even be downloaded.
    serve_manifest({{"retail/shop", "2.0.0", "files/shop.json", digest},
                    {"beauty/salon", "1.0.0", "//files/salon.json", ""},
                    {"retail/kiosk", "1.0.0", "files/kiosk.json", ""}});

    auto r = ok("profiles_update");
    EXPECT_EQ(r.dump(), R"({"updated":2,"latest_version":"2026.02","reason":null,"error":null})");
    EXPECT_EQ(files_under(overlay()), (std::vector<std::string>{"beauty/salon.json", "retail/shop.json"}));
    EXPECT_EQ(read_file(overlay() / "retail" / "shop.json"), profile_text("retail/shop", "2.0.0"));
    EXPECT_FALSE(requested("/profiles/api/v1/files/kiosk.json"));  // its version is installed
    auto sel = stored();
    EXPECT_EQ(sel.selected, "retail/shop");
    // After an update this is the manifest's latest_version, not the version of the selected
    // profile, which is 2.0.0.
    EXPECT_EQ(sel.installed_version, "2026.02");
    EXPECT_TRUE(sel.last_check_at);
    // Two profiles were installed but one event was sent: it carries the selected profile,
    // retail/shop, in its new version.
    ASSERT_EQ(app_->events.size(), 1u);
    EXPECT_EQ(app_->events[0].first, "profiles://updated");
    EXPECT_EQ(app_->events[0].second["profile_version"], "2.0.0");

    // The overlay's versions now count as installed, so the same manifest changes nothing,
    // downloads nothing new and sends no second event.
    r = ok("profiles_update");
    EXPECT_EQ(r.dump(), R"({"updated":0,"latest_version":"2026.02","reason":"up-to-date","error":null})");
    EXPECT_EQ(app_->events.size(), 1u);
}

TEST_F(UpdateTest, RefusedDownloadsInstallNothing) {
    // One byte over the limit is the smallest size that must be refused. The digest served with it
    // is right, so only the length can be the ground.
    const std::string big(profiles::kProfileFileLimit + 1, ' ');
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::map<std::string, std::string> bodies;
        std::string error;  // the reply's error begins with this
    };
    // The 63 digits are all taken from the right digest, so a comparison that stopped at the
    // shorter length or looked only at a part could let them through. In the last case salon is
    // good and already staged when shop fails: an update is installed whole or not at all.
    Case cases[] = {
        {"digest mismatch", {{"retail/shop", "2.0.0", "shop.json", std::string(64, '0')}}, {},
         "SHA-256 не совпал для профиля «retail/shop»"},
        {"digest of 63 digits", {{"retail/shop", "2.0.0", "shop.json",
                                  platform::sha256_hex(profile_text("retail/shop", "2.0.0")).substr(1)}},
         {}, "SHA-256 не совпал для профиля «retail/shop»"},
        {"oversized file", {{"retail/shop", "2.0.0", "shop.json", ""}}, {{"retail/shop", big}},
         "не удалось скачать профиль «retail/shop»: некорректный ответ сервера профилей: ответ длиннее"},
        {"id differs inside the file", {{"retail/shop", "2.0.0", "shop.json", ""}},
         {{"retail/shop", profile_text("beauty/salon", "2.0.0")}},
         "профиль «retail/shop» отклонён: в файле профиль «beauty/salon»"},
        {"not a profile", {{"retail/shop", "2.0.0", "shop.json", ""}}, {{"retail/shop", "[1]"}},
         "профиль «retail/shop» отклонён: конфигурация: не удалось разобрать профиль"},
        {"missing file", {{"retail/shop", "2.0.0", "https-less/none.json", std::string(64, 'a')}}, {},
         ""},  // filled below: the server answers 404 for an unserved path
        {"plain http to another machine", {{"retail/shop", "2.0.0", "http://profiles.example.invalid/shop.json",
                                            std::string(64, 'a')}},
         {}, "не удалось скачать профиль «retail/shop»: сервер профилей недоступен"},
        {"second entry fails after the first was staged",
         {{"beauty/salon", "1.0.0", "salon.json", ""}, {"retail/shop", "2.0.0", "shop.json", std::string(64, 'f')}},
         {}, "SHA-256 не совпал для профиля «retail/shop»"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_manifest(c.entries, c.bodies);
        if (c.error.empty()) {
            // The prefix check in serve_manifest left this path without a body, so the 404 is set
            // here, and the expected text is filled in with it.
            serve("/profiles/api/v1/https-less/none.json", "gone", 404);
            c.error = "не удалось скачать профиль «retail/shop»: сервер профилей ответил 404";
        }
        // A refused download is still a successful command: the ground stands in the error field
        // of the reply.
        auto r = ok("profiles_update");
        EXPECT_EQ(r["updated"], 0);
        EXPECT_TRUE(r["latest_version"].is_null());
        ASSERT_TRUE(r["error"].is_string()) << r.dump();
        EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
        // No file of whatever name may be left, so a staged copy that was not cleared away fails
        // here as well.
        EXPECT_EQ(files_under(overlay()), std::vector<std::string>{});
    }
    EXPECT_FALSE(stored().last_check_at);
    EXPECT_TRUE(app_->events.empty());
}

TEST_F(UpdateTest, IdsThatWouldLeaveTheOverlayAreRefusedBeforeAnyDownload) {
    // Two ids climb out with "..", one is absolute and would replace the overlay when joined as a
    // path, one is a level too deep, and the last two hold an upper-case letter and a space.
    const char* ids[] = {"../evil", "retail/../../evil", "/tmp/evil", "retail/sub/evil", "Retail/shop", "retail/ev il"};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        // Body and digest are right for each id, so nothing but the id can be the ground for
        // refusing. Here the command itself fails, unlike with a bad download.
        serve_manifest({{id, "9", "evil.json", ""}});
        auto r = call("profiles_update");
        EXPECT_FALSE(r.ok) << r.value.dump();
        EXPECT_FALSE(requested("/profiles/api/v1/evil.json"));
    }
    // The walk starts at the root, not at the overlay: "../evil" would land beside the overlay
    // folder and go unseen from inside it. The list also shows that no profile.json was written.
    EXPECT_EQ(files_under(root_.path()), (std::vector<std::string>{"base/retail/kiosk.json", "base/retail/shop.json"}));
}

TEST_F(UpdateTest, ALinkedClusterFolderIsNotWrittenThrough) {
    TempDir elsewhere;
    fs::create_directories(overlay());
    // Written by its plain path, overlay/beauty/salon.json would end up in the other folder, so
    // the update has to notice the link and fail.
    fs::create_directory_symlink(elsewhere.path(), overlay() / "beauty");
    serve_manifest({{"beauty/salon", "1.0.0", "salon.json", ""}});
    auto r = call("profiles_update");
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.message().starts_with("ввод/вывод: ")) << r.message();
    EXPECT_EQ(files_under(elsewhere.path()), std::vector<std::string>{});
}

TEST_F(UpdateTest, ManifestFailures) {
    struct Case {
        const char* what;
        Served manifest;
        std::string error;  // begins with
    };
    std::string localhost = service_;
    localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
    Case cases[] = {
        {"status 503", {503, "busy", ""}, "сервер профилей ответил 503"},
        {"no latest_version", {200, R"({"profiles":[]})", ""}, "некорректный ответ сервера профилей: "},
        {"an entry without sha256", {200, R"({"latest_version":"1","profiles":[{"id":"a/b","version":"1","url":"x"}]})", ""},
         "некорректный ответ сервера профилей: "},
        {"a key given twice", {200, R"({"latest_version":"1","latest_version":"2"})", ""},
         "некорректный ответ сервера профилей: "},
        {"an unknown key given twice in an entry",
         {200, R"({"latest_version":"1","profiles":[{"id":"a/b","version":"1","url":"x","sha256":"0","x":1,"x":2}]})", ""},
         "некорректный ответ сервера профилей: "},
        {"one id listed twice",
         {200, R"({"latest_version":"1","profiles":[{"id":"a/b","version":"1","url":"x","sha256":"0"},{"id":"a/b","version":"2","url":"y","sha256":"0"}]})", ""},
         "некорректный ответ сервера профилей: "},
        {"oversized manifest", {200, std::string(profiles::kManifestLimit + 1, ' '), ""},
         "некорректный ответ сервера профилей: ответ длиннее"},
        {"redirect to another host", {302, "", localhost + "/manifest.json"}, "сервер профилей ответил 302"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the manifest is served. The listed a/b has no body, as each of these manifests has
        // to be refused before a download starts.
        serve("/profiles/api/v1/manifest.json", c.manifest.body, c.manifest.status, c.manifest.location);
        auto r = ok("profiles_update");
        EXPECT_EQ(r["updated"], 0);
        // A faulty answer is told in error and leaves reason null; reason is for the outcomes that
        // are no fault, "up-to-date" and "offline".
        EXPECT_TRUE(r["reason"].is_null());
        ASSERT_TRUE(r["error"].is_string()) << r.dump();
        EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
    }
    EXPECT_FALSE(stored().last_check_at);
    EXPECT_EQ(files_under(overlay()), std::vector<std::string>{});
}

TEST_F(UpdateTest, ARedirectOnTheSameHostIsFollowed) {
    serve_manifest({});
    // The service now lies under /old, where only a redirect is served. "up-to-date" can therefore
    // come only from having followed it to the empty manifest.
    set_service(service_ + "/old");
    serve("/profiles/api/v1/old/manifest.json", "", 301, service_ + "/manifest.json");
    auto r = ok("profiles_update");
    EXPECT_EQ(r["reason"], "up-to-date") << r.dump();
}

TEST_F(UpdateTest, AnUnreachableServiceIsOffline) {
    std::uint16_t port;
    {
        // A server is opened and closed again just to learn a port number on which nothing listens
        // afterwards.
        net::Runtime rt(1);
        auto s = net::listen_http(rt, "127.0.0.1", 0, [](net::HttpRequest, std::shared_ptr<net::Responder>) {}, {});
        ASSERT_TRUE(s);
        port = (*s)->port();
        (*s)->close();
    }
    set_service(fmt::format("http://127.0.0.1:{}/profiles/api/v1/", port));
    auto r = ok("profiles_update");
    EXPECT_EQ(r.dump(), R"({"updated":0,"latest_version":null,"reason":"offline","error":null})");
    // Being offline still counts as a check and its time is stored, whereas a faulty answer or a
    // refused download leaves the time unset.
    EXPECT_TRUE(stored().last_check_at);
}

TEST_F(UpdateTest, TheServiceAddressMustBeHttpsOrLoopback) {
    set_service("http://profiles.example.invalid/profiles/api/v1");
    auto r = call("profiles_update");
    EXPECT_FALSE(r.ok);
    // The message has to name the settings file, since that is where the address is to be
    // corrected.
    EXPECT_NE(r.message().find("profile_service.json"), std::string::npos) << r.message();
    EXPECT_FALSE(stored().last_check_at);
}

TEST(ProfileDownloadUrl, RelativeFormsShareTheServiceBase) {
    const std::string base = "https://h/profiles/api/v1";
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"/files/a.json", "https://h/profiles/api/v1/files/a.json"},
        {"files/a.json", "https://h/profiles/api/v1/files/a.json"},
        {"//files/a.json", "https://h/profiles/api/v1/files/a.json"},
        {"HTTPS://x/a.json", "https://h/profiles/api/v1/HTTPS://x/a.json"},
        {"https://cdn/a.json", "https://cdn/a.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(profiles::profile_download_url(base, c.url), c.want) << c.url;
}

}  // namespace
}  // namespace tarvik::test
