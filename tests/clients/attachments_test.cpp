// Attachments: copies from a path and from Base64, reading, flags, deletion, and the names and
// sources that must never reach the disk as given.
#include "clients_app.h"

#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "clients/attachments.h"
#include "core/base64.h"

using namespace tarvik;
using json::Json;
namespace fs = std::filesystem;

namespace {

class Attachments : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        owner();  // a lead's attachments need the lead's codenames: the owner holds them all
    }
    fs::path data() { return state().db_path.parent_path(); }
    fs::path copy_of(const Json& a) {
        return data() / "attachments" / a["entity_type"].get<std::string>() / a["stored_name"].get<std::string>();
    }
    std::string source(const std::string& name, const std::string& content) {
        fs::path p = src_.path() / name;
        test::write_file(p, content);
        return p.string();
    }
    test::CommandReply add(const std::string& path, const std::string& entity = "client",
                           const std::string& name = "") {
        Json input = {{"entity_type", entity}, {"entity_id", 5}, {"source_path", path}};
        if (!name.empty()) input["file_name"] = name;
        return call("add_attachment", Json{{"input", input}}.dump());
    }
    test::CommandReply add_bytes(const std::string& name, const std::string& base64,
                                 const std::string& entity = "client") {
        Json input = {{"entity_type", entity}, {"entity_id", 5}, {"file_name", name}, {"data_base64", base64}};
        return call("add_attachment_bytes", Json{{"input", input}}.dump());
    }
    // Files anywhere under the attachments folder: a refusal must leave none behind.
    std::size_t stored_files() {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data() / "attachments", ec); !ec && it != fs::end(it); ++it)
            if (it->is_regular_file()) ++n;
        return n;
    }
    test::TempDir src_;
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
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(test::read_file(copy_of(a)), "jpeg-bytes");
    EXPECT_EQ(test::read_file(path), "jpeg-bytes");
    EXPECT_EQ((fs::status(copy_of(a)).permissions() & fs::perms::others_read), fs::perms::none);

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
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE entity_type = 'client'"), 0);
}

TEST_F(Attachments, NamesBecomeAUuidAndAShortPlainExtension) {
    const std::regex stored(
        R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}(\.[a-z0-9]{1,10})?)");
    struct Case {
        std::string name, ext, mime, kind;
    };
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
        EXPECT_EQ(stored_name, c.ext.empty() ? a["record_uid"].get<std::string>()
                                             : a["record_uid"].get<std::string>() + "." + c.ext);
        EXPECT_EQ(a["mime"], c.mime) << c.name;
        EXPECT_EQ(a["kind"], c.kind) << c.name;
        EXPECT_EQ(a["file_name"], c.name);  // shown as given; it never names a place on disk
        EXPECT_EQ(copy_of(a).parent_path(), data() / "attachments" / "client");
        EXPECT_EQ(test::read_file(copy_of(a)), "a");
    }
    Json blank = add_bytes(" \t ", "").value;
    EXPECT_EQ(blank["file_name"], blank["record_uid"]);
    EXPECT_EQ(blank["size_bytes"], 0);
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
    const Case from_path[] = {
        {missing, "Lead", "недопустимый тип сущности вложения: Lead"},  // the entity is checked first
        {file, "order", "недопустимый тип сущности вложения: order"},
        {missing, "client", "файл не найден: " + missing},
        {folder, "client", "файл не найден: " + folder},
        {dangling, "lead", "файл не найден: " + dangling},
        {"/dev/null", "client", "файл не найден: /dev/null"},
    };
    for (const auto& c : from_path) EXPECT_EQ(add(c.path, c.entity).message(), c.message) << c.path;
    EXPECT_EQ(call("list_attachments", R"({"entityType":"Lead","entityId":1})").message(),
              "недопустимый тип сущности вложения: Lead");

    const std::pair<const char*, const char*> base64[] = {
        {"YQ", "некорректные данные файла (base64): "},
        {"YQ==\n", "некорректные данные файла (base64): "},
        {"Y Q==", "некорректные данные файла (base64): "},
        {"YR==", "некорректные данные файла (base64): "},  // stray bits after the last byte
        {"=YQ=", "некорректные данные файла (base64): "},
    };
    for (auto [text, prefix] : base64) {
        std::string message = add_bytes("a.txt", text).message();
        EXPECT_TRUE(message.starts_with(prefix)) << text << ": " << message;
    }
    EXPECT_NE(
        call("add_attachment", R"({"input":{"entity_type":"client","entity_id":1}})").message().find("source_path"),
        std::string::npos);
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
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_symlink(photo, dir / "link.png");
    fs::create_symlink("/proc/self/status", dir / "status.txt");
    fs::create_directory_symlink("/proc/self", dir / "self");
    source("nul.txt", "text");

    // Links are followed wherever they stand in the path.
    const std::pair<fs::path, const char*> followed[] = {{dir / "link.png", "png-bytes"},
                                                         {dir / "linked" / "doc.txt", "doc"}};
    for (const auto& [path, content] : followed) {
        auto r = add(path.string());
        ASSERT_TRUE(r.ok) << path << ": " << r.message();
        EXPECT_EQ(test::read_file(copy_of(r.value)), content);
        EXPECT_EQ(r.value["file_name"], path.filename().string());
    }
    EXPECT_EQ(test::read_file(photo), "png-bytes");

    // What they lead to must not be the running system's own files, and a NUL byte, which
    // would cut the path short on its way to the disk, is refused outright.
    struct Case {
        std::string path, shown;
    };
    std::vector<Case> refused = {
        {"/proc/self/status", "/proc/self/status"},
        {(dir / "status.txt").string(), (dir / "status.txt").string()},
        {(dir / "self" / "status").string(), (dir / "self" / "status").string()},
        {"/dev/zero", "/dev/zero"},
        {(dir / "nul.txt").string() + std::string("\0.png", 5), (dir / "nul.txt").string() + "\\0.png"},
    };
    if (fs::is_regular_file("/sys/kernel/uevent_seqnum"))
        refused.push_back({"/sys/kernel/uevent_seqnum", "/sys/kernel/uevent_seqnum"});
    for (const auto& c : refused) EXPECT_EQ(add(c.path).message(), "файл не найден: " + c.shown) << c.shown;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 2);
    EXPECT_EQ(stored_files(), 2u);
}

TEST_F(Attachments, TheCopyIsMadeWithoutTheDatabaseLock) {
    std::string path = source("big.bin", std::string(1 << 20, 'b'));
    std::optional held(lock_db(state()));
    test::CommandReply reply;
    std::thread adder([&] { reply = add(path); });
    // The copy lands in the attachments folder while the lock is still held here.
    bool copied = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !copied && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        copied = stored_files() == 1;
    EXPECT_TRUE(copied) << "nothing was copied while the database was locked";
    held.reset();
    adder.join();
    ASSERT_TRUE(reply.ok) << reply.message();
    EXPECT_EQ(test::read_file(copy_of(reply.value)), std::string(1 << 20, 'b'));
    EXPECT_EQ(stored_files(), 1u);
}

TEST_F(Attachments, TheSizeLimitIsTwentyFiveMebibytes) {
    auto sized = [&](const std::string& name, std::uintmax_t size) {
        fs::path p = src_.path() / name;
        test::write_file(p, "");
        fs::resize_file(p, size);
        return p.string();
    };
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
    EXPECT_EQ(add_bytes("big.bin", base64_encode(std::string(26214401, 'x'))).message(),
              "файл слишком большой (25 МБ, максимум 25 МБ)");
    EXPECT_EQ(stored_files(), 1u);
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
    fs::create_symlink(copy_of(d), copy_of(c));
    EXPECT_EQ(call("read_attachment", fmt::format(R"({{"id":{}}})", c["id"].get<std::int64_t>())).message(),
              "не найдено: файл вложения c.txt отсутствует на диске");
}

}  // namespace
