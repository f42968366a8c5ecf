// Attachments: copies of a file the window's dialog chose and from Base64, reading, flags,
// deletion, the audit rows, and the names and sources that must never reach the disk as given.
#include "clients_app.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "clients/attachments.h"
#include "core/base64.h"
#include "shell/bridge.h"
#include "state/chosen_files.h"

using namespace tarvik;
using json::Json;
namespace fs = std::filesystem;

namespace {

// The fixture offers two ways to attach: add() runs choose() and then add_chosen() with the handle
// it got, while add_bytes() sends the content itself as Base64. The tests then compare three
// things for each call: the reply, the copy on disk (copy_of, stored_files) and the rows in the
// database (count, audit_rows). Sources live in src_, apart from the data folder, unless a test
// links the two on purpose.
class Attachments : public test::ClientsApp {
protected:
    // The base SetUp must run first, since state(), and through it data(), is needed to build the
    // bridges.
    void SetUp() override {
        ClientsApp::SetUp();
        owner();  // a lead's attachments need the lead's codenames: the owner holds them all
        // The page's road through the bridge, as the window carries it; the dialog is stood in
        // for by a chooser that answers with the path a test sets.
        auto inline_exec = [](std::function<void()> f) { f(); };
        // The aliasing constructor over an empty pointer gives a shared_ptr that points at the
        // state but holds no count, so dropping the last copy deletes nothing. The state must
        // therefore outlive the dispatcher and both bridges.
        std::shared_ptr<AppState> shared(std::shared_ptr<void>(), &state());  // the fixture owns it
        auto dispatcher =
            std::make_shared<shell::Dispatcher>(shared, app::command_table(), inline_exec, inline_exec);
        // Both bridges share one dispatcher and differ in a single point: window_ is given a file
        // chooser below and served_ is not, which is how the test of serve mode gets its refusal.
        window_ = std::make_shared<shell::Bridge>(dispatcher, data(), shell::OpenerOps{});
        served_ = std::make_shared<shell::Bridge>(dispatcher, data(), shell::OpenerOps{});
        // The chooser answers at once, inside the call, with whatever choice_ holds at that
        // moment. It also keeps each title it was given, so a test can check that the page's title
        // reaches the dialog.
        window_->set_file_chooser([this](std::string title, std::function<void(std::optional<fs::path>)> done) {
            titles_.push_back(title);
            done(choice_);
        });
    }
    fs::path data() { return state().db_path.parent_path(); }
    // Builds the expected place from the reply, as data()/attachments/<entity_type>/<stored_name>.
    // The display name plays no part, so a copy stored under file_name would not be found here.
    fs::path copy_of(const Json& a) {
        return data() / "attachments" / a["entity_type"].get<std::string>() / a["stored_name"].get<std::string>();
    }
    std::string source(const std::string& name, const std::string& content) {
        fs::path p = src_.path() / name;
        test::write_file(p, content);
        return p.string();
    }
    // The callback writes into a local by reference, so it has to run before call() returns. The
    // inline executors and the synchronous chooser of SetUp see to that; a deferred answer would
    // come after `out` is gone.
    static test::CommandReply through(shell::Bridge& b, const std::string& name, const Json& args) {
        test::CommandReply out;
        b.call(name, args, "main", [&out](bool ok, Json v) { out = {ok, std::move(v)}; });
        return out;
    }
    // The user picks `path` in the window's dialog (none: cancels it).
    test::CommandReply choose(std::optional<fs::path> path) {
        // Must be set before the call, because the chooser reads choice_ while the call is
        // running.
        choice_ = std::move(path);
        return through(*window_, "plugin:dialog|choose_attachment", Json{{"title", "Выбор"}});
    }
    // The entity id is fixed at 5, which the list and audit checks rely on. An empty name leaves
    // the file_name key out altogether, whereas a blank one such as "   " is sent, so the two
    // cases can be tested apart.
    test::CommandReply add_chosen(const std::string& handle, const std::string& entity = "client",
                                  const std::string& name = "") {
        Json input = {{"entity_type", entity}, {"entity_id", 5}, {"file_handle", handle}};
        if (!name.empty()) input["file_name"] = name;
        return call("add_attachment", Json{{"input", input}}.dump());
    }
    // Chosen in the dialog, then attached by the handle it gave.
    test::CommandReply add(const std::string& path, const std::string& entity = "client",
                           const std::string& name = "") {
        // A refusal from the dialog is returned as it stands, so the message of add() may come
        // from either step. A folder is turned down when chosen; a wrong entity type can only fail
        // in add_attachment, as the dialog is never told the type.
        auto chosen = choose(fs::path(path));
        if (!chosen.ok) return chosen;
        return add_chosen(chosen.value["handle"], entity, name);
    }
    std::int64_t audit_rows(const std::string& action) {
        return count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'attachment' AND action = '" + action + "'");
    }
    test::CommandReply add_bytes(const std::string& name, const std::string& base64,
                                 const std::string& entity = "client") {
        Json input = {{"entity_type", entity}, {"entity_id", 5}, {"file_name", name}, {"data_base64", base64}};
        return call("add_attachment_bytes", Json{{"input", input}}.dump());
    }
    // Files anywhere under the attachments folder: a refusal must leave none behind.
    std::size_t stored_files() {
        // Counts regular files at any depth, so a half-written or temporary leftover would be
        // counted too. If the attachments folder does not exist yet, opening it sets ec and the
        // loop does not run, giving 0.
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data() / "attachments", ec); !ec && it != fs::end(it); ++it)
            if (it->is_regular_file()) ++n;
        return n;
    }
    test::TempDir src_;
    std::shared_ptr<shell::Bridge> window_, served_;
    std::optional<fs::path> choice_;
    std::vector<std::string> titles_;
};

TEST_F(Attachments, AddReadFlagAndDelete) {
    std::string path = source("Scan.JPG", "jpeg-bytes");
    Json a = add(path, "client", "   ").value;
    EXPECT_EQ(a["file_name"], "Scan.JPG");  // a blank display name falls back to the source's name
    EXPECT_EQ(a["stored_name"], a["record_uid"].get<std::string>() + ".jpg");
    EXPECT_EQ(a["mime"], "image/jpeg");
    EXPECT_EQ(a["kind"], "image");
    EXPECT_EQ(a["size_bytes"], 10);
    EXPECT_EQ(a["sync_enabled"], false);
    // The exact number of keys is pinned, so a field added to the reply, for instance one that
    // tells the source path, fails here and has to be considered.
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(test::read_file(copy_of(a)), "jpeg-bytes");
    EXPECT_EQ(test::read_file(path), "jpeg-bytes");
    // The copy must not be readable by other accounts of the machine, whatever the permissions of
    // the source were.
    EXPECT_EQ((fs::status(copy_of(a)).permissions() & fs::perms::others_read), fs::perms::none);

    // The length is given because the content holds a NUL: "%PDF-1" is 6 bytes, then the NUL and
    // "x" make 8. Built from the bare literal, the string would end after 6 and the round trip
    // through Base64 would not test binary data.
    const std::string pdf("%PDF-1\0x", 8);
    Json b = ok("add_attachment_bytes", Json{{"input",
                                              {{"entity_type", "lead"},
                                               {"entity_id", 7},
                                               {"file_name", "  Отчёт.pdf "},
                                               {"data_base64", base64_encode(pdf)},
                                               {"sync_enabled", true}}}}
                                            .dump());
    EXPECT_EQ(b["file_name"], "Отчёт.pdf");
    EXPECT_EQ(b["mime"], "application/pdf");
    EXPECT_EQ(b["sync_enabled"], true);
    Json read = ok("read_attachment", fmt::format(R"({{"id":{}}})", b["id"].get<std::int64_t>()));
    EXPECT_EQ(read.dump(), Json({{"data", base64_encode(pdf)}, {"mime", "application/pdf"}}).dump());

    // The same file twice is two attachments; equal times list by id, newest first.
    Json again = add(path).value;
    EXPECT_NE(again["stored_name"], a["stored_name"]);
    // Gives the rows the same time, so that the order can come from the id alone. Otherwise the
    // newer row could come first by its time and the tie rule would go untested.
    exec("UPDATE attachments SET created_at = 't'");
    Json list = ok("list_attachments", R"({"entityType":"client","entityId":5})");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], again["id"]);
    EXPECT_EQ(ok("list_attachments", R"({"entityType":"client","entityId":6})").dump(), "[]");

    std::int64_t id = a["id"];
    Json flagged = ok("set_attachment_sync", fmt::format(R"({{"id":{},"enabled":true}})", id));
    EXPECT_EQ(flagged["sync_enabled"], true);
    EXPECT_NE(flagged["updated_at"], a["updated_at"]);
    EXPECT_EQ(call("set_attachment_sync", R"({"id":999,"enabled":true})").message(), "не найдено: вложение 999");

    EXPECT_TRUE(ok("delete_attachment", fmt::format(R"({{"id":{}}})", id)).is_null());
    EXPECT_FALSE(fs::exists(copy_of(a)));
    EXPECT_EQ(call("delete_attachment", fmt::format(R"({{"id":{}}})", id)).message(),
              fmt::format("не найдено: вложение {}", id));

    // A copy removed by hand: reading and opening say so, deleting still removes the row.
    fs::remove(copy_of(again));
    std::string args = fmt::format(R"({{"id":{}}})", again["id"].get<std::int64_t>());
    for (const char* command : {"read_attachment", "open_attachment"})
        EXPECT_EQ(call(command, args).message(), "не найдено: файл вложения Scan.JPG отсутствует на диске") << command;
    ok("delete_attachment", args);
    // The count is limited to clients because the PDF attached to lead 7 is still there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE entity_type = 'client'"), 0);
}

TEST_F(Attachments, NamesBecomeAUuidAndAShortPlainExtension) {
    // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b. An optional extension of 1 to 10 plain lower-case letters or digits
    // follows.
    const std::regex stored(
        R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}(\.[a-z0-9]{1,10})?)");
    struct Case {
        std::string name, ext, mime, kind;
    };
    // The extension comes from the last component and its last dot: "archive.tar.gz" gives gz,
    // "x.png/../../y" gives none because the component is "y". A leading dot, as in ".profile",
    // starts no extension. Control characters drop out, so "p\nn\tg" becomes png and
    // "\x01\x02\x7f" becomes nothing. Eleven letters are one too many, and the extension is then
    // left out, not shortened.
    const Case cases[] = {
        {"Scan.JPG", "jpg", "image/jpeg", "image"},
        {"archive.tar.gz", "gz", "application/octet-stream", "file"},
        {"pic.svg", "svg", "image/svg+xml", "image"},
        {"README", "", "application/octet-stream", "file"},
        {".profile", "", "application/octet-stream", "file"},
        {"name.", "", "application/octet-stream", "file"},
        {"../x", "", "application/octet-stream", "file"},
        {"../../.bashrc", "", "application/octet-stream", "file"},
        {"a/b.exe", "exe", "application/octet-stream", "file"},
        {"x.png/../../y", "", "application/octet-stream", "file"},
        {"shell.p\nn\tg", "png", "image/png", "image"},
        {"nul.php\x01.jpg", "jpg", "image/jpeg", "image"},
        {"ctl.\x01\x02\x7f", "", "application/octet-stream", "file"},
        {"long." + std::string(11, 'a'), "", "application/octet-stream", "file"},
        // A name as long as a name may be (1,000 characters).
        {std::string(995, 'n') + ".docx", "docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clients::attachment_extension(c.name), c.ext) << c.name;
        auto r = add_bytes(c.name, "YQ==");
        ASSERT_TRUE(r.ok) << r.value.dump();
        const Json& a = r.value;
        std::string stored_name = a["stored_name"];
        EXPECT_TRUE(std::regex_match(stored_name, stored)) << stored_name;
        // The stored name is the record_uid of the same row, plus a dot and the extension if there
        // is one. A stray trailing dot for names such as "name." would fail here.
        EXPECT_EQ(stored_name, c.ext.empty() ? a["record_uid"].get<std::string>()
                                             : a["record_uid"].get<std::string>() + "." + c.ext);
        EXPECT_EQ(a["mime"], c.mime) << c.name;
        EXPECT_EQ(a["kind"], c.kind) << c.name;
        EXPECT_EQ(a["file_name"], c.name);  // shown as given; it never names a place on disk
        EXPECT_EQ(copy_of(a).parent_path(), data() / "attachments" / "client");
        EXPECT_EQ(test::read_file(copy_of(a)), "a");
    }
    // With bytes there is no source file whose name could stand in for a blank one, so the
    // record_uid is shown instead. Empty Base64 is valid and stores a file of zero bytes.
    Json blank = add_bytes(" \t ", "").value;
    EXPECT_EQ(blank["file_name"], blank["record_uid"]);
    EXPECT_EQ(blank["size_bytes"], 0);
    // A path that ends in a slash has no last component, and the byte 0xff can never occur in
    // UTF-8; both get the fixed name "file" and so still have something to show.
    EXPECT_EQ(clients::file_name_of_path("/a/b/"), "file");
    EXPECT_EQ(clients::file_name_of_path("/a/\xff"), "file");
}

TEST_F(Attachments, RefusedSourcesAndDataLeaveNothingBehind) {
    std::string file = source("ok.txt", "text");
    fs::create_directory(src_.path() / "folder");
    fs::create_symlink(src_.path() / "nowhere", src_.path() / "dangling");
    std::string folder = (src_.path() / "folder").string();
    std::string dangling = (src_.path() / "dangling").string(), missing = (src_.path() / "missing").string();
    struct Case {
        std::string path, entity, message;
    };
    // The first two rows use a good file, so that the entity type is the one thing wrong; "Lead"
    // shows that the match is case-sensitive. In the rest the type is right and the path is not an
    // ordinary file: absent, a folder, a link to nowhere, a device.
    const Case from_path[] = {
        {file, "Lead", "недопустимый тип сущности вложения: Lead"},
        {file, "order", "недопустимый тип сущности вложения: order"},
        {missing, "client", "файл не найден: " + missing},
        {folder, "client", "файл не найден: " + folder},
        {dangling, "lead", "файл не найден: " + dangling},
        {"/dev/null", "client", "файл не найден: /dev/null"},
    };
    for (const auto& c : from_path) EXPECT_EQ(add(c.path, c.entity).message(), c.message) << c.path;
    EXPECT_EQ(call("list_attachments", R"({"entityType":"Lead","entityId":1})").message(),
              "недопустимый тип сущности вложения: Lead");

    // The decoder has to be strict: missing padding, a line break, a space and a misplaced "=" are
    // refused. In "YR==", R is 17, binary 010001; the first two bits complete the byte "a" and the
    // other four, 0001, should be zero as they are in "YQ==".
    const std::pair<const char*, const char*> base64[] = {
        {"YQ", "некорректные данные файла (base64): "},
        {"YQ==\n", "некорректные данные файла (base64): "},
        {"Y Q==", "некорректные данные файла (base64): "},
        {"YR==", "некорректные данные файла (base64): "},  // stray bits after the last byte
        {"=YQ=", "некорректные данные файла (base64): "},
    };
    for (auto [text, prefix] : base64) {
        // Only the start of the message is compared, since the decoder's own explanation follows
        // the prefix.
        std::string message = add_bytes("a.txt", text).message();
        EXPECT_TRUE(message.starts_with(prefix)) << text << ": " << message;
    }
    EXPECT_EQ(call("add_attachment", R"({"input":{"entity_type":"client","entity_id":1}})").message(),
              "файл не выбран или выбор устарел: выберите его снова");
    EXPECT_EQ(stored_files(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);

    // A row that cannot be written takes its freshly copied file with it.
    exec("CREATE TRIGGER no_rows BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'no rows'); END");
    EXPECT_EQ(add(file).message(), "база данных: no rows");
    EXPECT_EQ(add_bytes("a.txt", "YQ==").message(), "база данных: no rows");
    EXPECT_EQ(stored_files(), 0u);
}

TEST_F(Attachments, SourcesAreResolvedAndMustBeOrdinaryFiles) {
    const fs::path dir = src_.path();
    std::string photo = source("photo.png", "png-bytes");
    fs::create_directory(dir / "real");
    test::write_file(dir / "real" / "doc.txt", "doc");
    // These links differ in where the link sits: "linked" and "self" are folders on the way to a
    // file, "link.png" and "status.txt" are the last component itself. The first kind is followed
    // and judged by its target, the second is refused.
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_symlink(photo, dir / "link.png");
    fs::create_symlink("/proc/self/status", dir / "status.txt");
    fs::create_directory_symlink("/proc/self", dir / "self");
    // This file has to exist: a path cut at its NUL byte would name it, and the attachment would
    // then succeed instead of being refused.
    source("nul.txt", "text");

    // Links in the folders of the path are followed; the chosen file itself is never a link.
    auto r = add((dir / "linked" / "doc.txt").string());
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_EQ(test::read_file(copy_of(r.value)), "doc");
    EXPECT_EQ(r.value["file_name"], "doc.txt");
    ASSERT_TRUE(add(photo).ok);
    EXPECT_EQ(test::read_file(photo), "png-bytes");

    // What they lead to must not be the running system's own files, and a NUL byte, which
    // would cut the path short on its way to the disk, is refused outright.
    struct Case {
        std::string path, shown;
    };
    // "self/status" ends in what looks like a regular file and is reached through a folder link,
    // so it can be refused only by where the path really leads. For the NUL case the message
    // spells the byte as a visible \0, so the text is not cut short either.
    std::vector<Case> refused = {
        {(dir / "link.png").string(), (dir / "link.png").string()},
        {"/proc/self/status", "/proc/self/status"},
        {(dir / "status.txt").string(), (dir / "status.txt").string()},
        {(dir / "self" / "status").string(), (dir / "self" / "status").string()},
        {"/dev/zero", "/dev/zero"},
        {(dir / "nul.txt").string() + std::string("\0.png", 5), (dir / "nul.txt").string() + "\\0.png"},
    };
    // This file depends on the kernel and on what is mounted, so it joins the list only where it
    // exists.
    if (fs::is_regular_file("/sys/kernel/uevent_seqnum"))
        refused.push_back({"/sys/kernel/uevent_seqnum", "/sys/kernel/uevent_seqnum"});
    for (const auto& c : refused) EXPECT_EQ(add(c.path).message(), "файл не найден: " + c.shown) << c.shown;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 2);
    EXPECT_EQ(stored_files(), 2u);
}

TEST_F(Attachments, TheCopyIsMadeWithoutTheDatabaseLock) {
    std::string path = source("big.bin", std::string(1 << 20, 'b'));
    // Held in an optional so that the lock can be released in the middle of the test by reset(),
    // and not just at the end of the scope.
    std::optional held(lock_db(state()));
    test::CommandReply reply;
    // The thread uses the fixture's members and writes `reply`, so this thread must not read the
    // reply before join(). Writing the row needs the lock held here, so the call cannot finish
    // until it is released.
    std::thread adder([&] { reply = add(path); });
    // The copy lands in the attachments folder while the lock is still held here.
    bool copied = false;
    // Looks every 5 milliseconds and gives up after 10 seconds, so a copy that waits for the lock
    // fails the test instead of hanging it. A file seen here may still be growing, which is why
    // its content is compared after the join.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !copied && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        copied = stored_files() == 1;
    // EXPECT and not ASSERT: returning from here would destroy a thread that was never joined,
    // which ends the whole test program.
    EXPECT_TRUE(copied) << "nothing was copied while the database was locked";
    // The lock must go before the join; the other way round, each thread would wait for the other.
    held.reset();
    adder.join();
    ASSERT_TRUE(reply.ok) << reply.message();
    EXPECT_EQ(test::read_file(copy_of(reply.value)), std::string(1 << 20, 'b'));
    EXPECT_EQ(stored_files(), 1u);
}

TEST_F(Attachments, TheSizeLimitIsTwentyFiveMebibytes) {
    // resize_file extends the empty file with zero bytes, so the test needs no buffer of 25 MiB to
    // make its sources.
    auto sized = [&](const std::string& name, std::uintmax_t size) {
        fs::path p = src_.path() / name;
        test::write_file(p, "");
        fs::resize_file(p, size);
        return p.string();
    };
    // The limit is 25 × 1,048,576 = 26,214,400 bytes and is itself allowed. The message shows
    // whole mebibytes, so one byte more still reads as 25 against a maximum of 25, and 31,457,281
    // bytes read as 30.
    const std::pair<std::uintmax_t, const char*> cases[] = {
        {26214400, ""},
        {26214401, "файл слишком большой (25 МБ, максимум 25 МБ)"},
        {30 * 1048576 + 1, "файл слишком большой (30 МБ, максимум 25 МБ)"},
    };
    for (auto [size, message] : cases) {
        auto r = add(sized(std::to_string(size), size));
        EXPECT_EQ(r.ok, *message == 0) << size;
        if (*message) {
            EXPECT_EQ(r.message(), message) << size;
        } else
            EXPECT_EQ(r.value["size_bytes"], 26214400);
    }
    // The limit applies to the decoded bytes: the Base64 text is about a third longer, some 35
    // million characters, yet the message still says 25.
    EXPECT_EQ(add_bytes("big.bin", base64_encode(std::string(26214401, 'x'))).message(),
              "файл слишком большой (25 МБ, максимум 25 МБ)");
    EXPECT_EQ(stored_files(), 1u);
}

TEST_F(Attachments, ThePageNamesNoFileAndTheDialogTakesNoneOfTheInstallations) {
    // The files are really there, so a refusal below cannot be explained by a missing file.
    for (const char* name : {"config.json", "secrets.key", "email.json"}) test::write_file(data() / name, "secret");
    const fs::path dir = src_.path();
    fs::create_symlink(data() / "secrets.key", dir / "notes.txt");
    fs::create_directory_symlink(data(), dir / "docs");
    // Opening a pipe for reading normally waits until somebody writes to it. A check that opened
    // the path before looking at its type could hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    // A hard link is a regular file with a path of its own outside the data folder, so resolving
    // the path tells nothing; it has to be recognised as the same file as the database. Hard links
    // also need both temporary folders on one file system.
    fs::create_hard_link(state().db_path, dir / "copy.db");
    const std::vector<std::string> named = {(data() / "config.json").string(), (data() / "secrets.key").string(),
                                            state().db_path.string(), "/etc/shadow", (dir / "notes.txt").string(),
                                            (dir / "pipe").string(), (dir / "folder").string()};

    // The page naming a path itself, in either key, is refused whatever the path.
    for (const auto& path : named) {
        Json by_path = {{"entity_type", "client"}, {"entity_id", 5}, {"source_path", path}};
        EXPECT_EQ(call("add_attachment", Json{{"input", by_path}}.dump()).message(),
                  "путь к файлу не принимается: выберите файл в окне выбора программы")
            << path;
        // A path sent in place of a handle is just an unknown handle, and gets the same answer as
        // an expired one.
        EXPECT_EQ(add_chosen(path).message(), "файл не выбран или выбор устарел: выберите его снова") << path;
    }

    // Chosen in the dialog: the installation's own files, reached directly, through a linked
    // folder or by another name, a link, a pipe and a folder are refused when chosen.
    const std::pair<fs::path, std::string> chosen[] = {
        {data() / "config.json", "файл из папки данных программы нельзя вложить: "},
        {data() / "secrets.key", "файл из папки данных программы нельзя вложить: "},
        {state().db_path, "файл из папки данных программы нельзя вложить: "},
        {dir / "docs" / "email.json", "файл из папки данных программы нельзя вложить: "},
        {dir / "copy.db", "файл из папки данных программы нельзя вложить: "},
        {dir / "notes.txt", "файл не найден: "},
        {dir / "pipe", "файл не найден: "},
        {dir / "folder", "файл не найден: "},
    };
    // The refusal comes from choose() itself, so no handle is ever issued for these paths.
    for (const auto& [path, refusal] : chosen) EXPECT_EQ(choose(path).message(), refusal + path.string()) << path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(stored_files(), 0u);
    EXPECT_EQ(audit_rows("create"), 0);
}

TEST_F(Attachments, AChoiceIsAOneTimeHandleAndTheFileIsCheckedAgainWhenCopied) {
    std::string path = source("Договор.pdf", "%PDF-1");
    auto chosen = choose(fs::path(path));
    ASSERT_TRUE(chosen.ok) << chosen.message();
    EXPECT_EQ(titles_, std::vector<std::string>{"Выбор"});
    // The page learns the handle, the name and the size; never the path.
    EXPECT_EQ(chosen.value.size(), 3u);
    EXPECT_EQ(chosen.value["file_name"], "Договор.pdf");
    EXPECT_EQ(chosen.value["size_bytes"], 6);
    EXPECT_EQ(chosen.value.dump().find(src_.path().string()), std::string::npos);
    const std::string handle = chosen.value["handle"];
    // No name is sent, so the display name below must come from the choice remembered under the
    // handle.
    auto a = add_chosen(handle);
    ASSERT_TRUE(a.ok) << a.message();
    EXPECT_EQ(a.value["file_name"], "Договор.pdf");
    EXPECT_EQ(test::read_file(copy_of(a.value)), "%PDF-1");
    // The first use consumed the handle. A second use reads like any unknown handle, even though
    // the file is still there.
    EXPECT_EQ(add_chosen(handle).message(), "файл не выбран или выбор устарел: выберите его снова");

    // A cancelled dialog answers nothing; serve mode has no dialog at all.
    auto cancelled = choose(std::nullopt);
    EXPECT_TRUE(cancelled.ok && cancelled.value.is_null()) << cancelled.value.dump();
    EXPECT_EQ(through(*served_, "plugin:dialog|choose_attachment", Json::object()).message(),
              "Выбор файла доступен только в окне программы");

    // The chosen file replaced by a link to a key before it is attached.
    test::write_file(data() / "secrets.key", "secret");
    std::string later = source("later.txt", "text");
    auto second = choose(fs::path(later));
    ASSERT_TRUE(second.ok) << second.message();
    // The choice was checked while this was a plain text file, and the handle is still valid. Only
    // a fresh check at copying time can notice that the same path is now a link into the data
    // folder.
    fs::remove(later);
    fs::create_symlink(data() / "secrets.key", later);
    EXPECT_EQ(add_chosen(second.value["handle"]).message(), "файл не найден: " + later);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(stored_files(), 1u);

    // Handles are forgotten after a while, and past the most kept.
    ChosenFiles files;
    auto now = ChosenFiles::Clock::now();
    std::string stale = files.add("/a", now);
    EXPECT_FALSE(files.take(stale, now + ChosenFiles::kLifetime + std::chrono::seconds(1)));
    std::string first = files.add("/first", now);
    // With `first` there are now kMostKept + 1 entries, and it is the oldest by a second. It is
    // taken at `now`, well within its lifetime, so its absence can only come from the limit on how
    // many are kept.
    for (std::size_t i = 0; i < ChosenFiles::kMostKept; ++i) files.add("/more", now + std::chrono::seconds(1));
    EXPECT_FALSE(files.take(first, now));
}

TEST_F(Attachments, TheBytesRoadOnBothRoadsAndTheAuditRows) {
    // The owner's id is expected in each audit row, since the desktop commands and the REST token
    // both act for the same user.
    std::int64_t by = owner();
    std::string token = token_for("owner", test::kOwnerPassword);
    const std::string body = Json{{"entity_type", "client"}, {"entity_id", 5}, {"file_name", "rest.txt"},
                                  {"data_base64", base64_encode("over rest")}}
                                 .dump();
    EXPECT_EQ(rest("POST", "/api/attachments", "", body).status, 401);
    auto posted = rest("POST", "/api/attachments", token, body);
    ASSERT_EQ(posted.status, 201) << posted.body;
    Json from_rest = body_of(posted);
    EXPECT_EQ(test::read_file(copy_of(from_rest)), "over rest");
    // REST has no path road: a path in the body is no content.
    auto by_path = rest("POST", "/api/attachments", token,
                        Json{{"entity_type", "client"}, {"entity_id", 5}, {"file_name", "x"},
                             {"source_path", state().db_path.string()}}
                            .dump());
    EXPECT_EQ(by_path.status, 422) << by_path.body;

    Json from_page = add_bytes("page.txt", base64_encode("from the page")).value;
    Json chosen = add(source("chosen.txt", "chosen")).value;
    ok("delete_attachment", fmt::format(R"({{"id":{}}})", from_page["id"].get<std::int64_t>()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 2);

    // The lock is held from here to the end of the test, so the commands and REST calls, which
    // need the database too, are finished before this point.
    auto db = lock_db(state());
    auto st = db->prepare(
        "SELECT entity_id, action, user_id, changes FROM audit_log WHERE entity_type = 'attachment' ORDER BY id");
    ASSERT_TRUE(st);
    std::vector<std::string> rows;
    while (*st->step()) rows.push_back(fmt::format("{} {} {} {}", st->col_text(0), st->col_text(1), st->col_int(2),
                                                   st->col_text(3)));
    // The expected row starts with the attachment's own id; the entity_id of 5 inside the JSON is
    // the client's. For the REST upload the JSON ends in "rest.txt" and 9, the length of "over
    // rest". Its keys are in alphabetical order, and neither the content nor the stored name is
    // logged.
    auto row = [&](const Json& a, const char* action) {
        return fmt::format(R"({} {} {} {{"entity_id":5,"entity_type":"client","file_name":"{}","size_bytes":{}}})",
                           a["id"].get<std::int64_t>(), action, by, a["file_name"].get<std::string>(),
                           a["size_bytes"].get<std::int64_t>());
    };
    EXPECT_EQ(rows, (std::vector<std::string>{row(from_rest, "create"), row(from_page, "create"),
                                               row(chosen, "create"), row(from_page, "delete")}));
}

TEST_F(Attachments, ARowNeverLeadsOutsideTheAttachmentsFolder) {
    Json a = add_bytes("a.txt", "YQ==").value;
    std::string id = std::to_string(a["id"].get<std::int64_t>());
    // A tampered stored name is refused by reading; deleting drops the row and touches no file.
    exec("UPDATE attachments SET stored_name = '../../tarvik.db' WHERE id = " + id);
    EXPECT_EQ(call("read_attachment", R"({"id":)" + id + "}").message(),
              "недопустимое имя файла вложения: ../../tarvik.db");
    EXPECT_EQ(call("open_attachment", R"({"id":)" + id + "}").message(),
              "недопустимое имя файла вложения: ../../tarvik.db");
    ok("delete_attachment", R"({"id":)" + id + "}");
    EXPECT_TRUE(fs::exists(state().db_path));

    // A folder replaced by a link to somewhere else is not followed.
    Json b = add_bytes("b.txt", "Yg==").value;
    // Puts a file with the very same stored name in the folder the link will point to. A read that
    // followed the link would succeed and return "secret", and a deletion would remove this file.
    std::string outside = source(b["stored_name"], "secret");
    fs::rename(data() / "attachments" / "client", src_.path() / "moved");
    fs::create_directory_symlink(src_.path(), data() / "attachments" / "client");
    std::string bid = std::to_string(b["id"].get<std::int64_t>());
    EXPECT_EQ(call("read_attachment", R"({"id":)" + bid + "}").message(),
              "недопустимое имя файла вложения: " + b["stored_name"].get<std::string>());
    ok("delete_attachment", R"({"id":)" + bid + "}");
    EXPECT_EQ(test::read_file(outside), "secret");

    // A copy replaced by a link counts as missing, even a link to another copy.
    fs::remove(data() / "attachments" / "client");
    Json c = add_bytes("c.txt", "Yw==").value;
    Json d = add_bytes("d.txt", "ZA==").value;
    fs::remove(copy_of(c));
    // The target lies inside the attachments folder, so a check of where the path ends would let
    // it pass and c would show the content of d. The link itself has to be noticed.
    fs::create_symlink(copy_of(d), copy_of(c));
    EXPECT_EQ(call("read_attachment", fmt::format(R"({{"id":{}}})", c["id"].get<std::int64_t>())).message(),
              "не найдено: файл вложения c.txt отсутствует на диске");

    // The whole store replaced by a link to a folder laid out like it.
    Json e = add_bytes("e.txt", "ZQ==").value;
    // The replacement has the same layout and a file of the right name, so each step below the
    // root looks correct. What gives it away is the attachments folder being a link.
    fs::create_directories(src_.path() / "store" / "client");
    test::write_file(src_.path() / "store" / "client" / e["stored_name"].get<std::string>(), "secret");
    fs::rename(data() / "attachments", src_.path() / "moved-store");
    fs::create_directory_symlink(src_.path() / "store", data() / "attachments");
    for (const char* command : {"read_attachment", "open_attachment"})
        EXPECT_EQ(call(command, fmt::format(R"({{"id":{}}})", e["id"].get<std::int64_t>())).message(),
                  "не найдено: файл вложения e.txt отсутствует на диске")
            << command;
}

}  // namespace
