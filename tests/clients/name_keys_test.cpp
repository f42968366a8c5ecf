// The clients' stored name keys: every road that writes a client leaves its key the collator's
// key of its name, the keys never leave the device or show in a reply, and the first rows read
// in their order are the first rows of the whole list as the collator sorts it.
#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>

#include "clients_app.h"
#include "core/collate.h"
#include "db/migrations.h"
#include "db/name_keys.h"
#include "sync/replication.h"

using namespace tarvik;
using json::Json;
using namespace std::chrono_literals;

namespace {

// Cyrillic with and without ё (also as е and a combining diaeresis, which the collator takes
// as the same letter), Latin in several cases and accents, digits, signs, blanks, repeats.
const std::vector<std::string> kNames = {
    "Ёлкин",  "елкин", "Елкин", "ёлкин", "е\u0308лкин", "Ежов",  "ёж",     "Ёж",  "anna", "Anna", "ANNA",
    "Ánna",   "anna",  "Zed",   "zed",   "10 дней",     "2 дня", "№19",    "№2",  "Иванов Иван",
    "Иванов", "Иванов-Петров",  "Яна",   "Ян",          "ян",    "Łukasz", "Öz",  "Oz",   "ǅ",    "Ёлкин"};

class NameKeys : public test::ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        boss_ = owner();
        make_shop("Север");
        make_shop("Юг");
    }
    // The rows of the whole list in the collator's order: equal names by their bytes, then ids.
    std::vector<Json> sorted_list(std::optional<std::int64_t> shop) {
        Json all = ok("list_clients", shop ? fmt::format(R"({{"shopId":{}}})", *shop) : "{}");
        std::vector<Json> rows(all.begin(), all.end());
        const auto order = NameOrder::russian().value();
        std::ranges::sort(rows, [&](const Json& a, const Json& b) {
            const auto& x = a["full_name"].get_ref<const std::string&>();
            const auto& y = b["full_name"].get_ref<const std::string&>();
            if (int c = order.compare(x, y)) return c < 0;
            if (int c = x.compare(y)) return c < 0;
            return a["id"].get<std::int64_t>() < b["id"].get<std::int64_t>();
        });
        return rows;
    }
    // The first rows, for all trade points and for each, are the first of the sorted list.
    void expect_first_rows_in_order() {
        for (std::optional<std::int64_t> shop : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1},
                                                 std::optional<std::int64_t>{2}}) {
            const auto want = sorted_list(shop);
            // One past the end, within the route's bound of a thousand rows.
            for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::min<std::size_t>(want.size() + 1, 1000)}) {
                Json head = ok("list_clients_first",
                               Json{{"shopId", shop ? Json(*shop) : Json(nullptr)}, {"count", n}}.dump());
                const std::size_t k = std::min(n, want.size());
                EXPECT_EQ(head["total"], want.size());
                EXPECT_EQ(head["rows"].dump(), Json(std::vector<Json>(want.begin(), want.begin() + k)).dump())
                    << "shop " << (shop ? *shop : 0) << ", " << n << " rows";
            }
        }
    }
    // Every client's key is the key of its name.
    void expect_keys_follow_names(const char* road) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name_key IS NOT name_sort_key(full_name) "
                        "OR name_key IS NULL"),
                  0)
            << road;
    }
    std::int64_t boss_ = 0;
};

TEST_F(NameKeys, TheFirstRowsAreTheSortedListsFirstForTrickyNames) {
    for (std::size_t i = 0; i < kNames.size(); ++i) card(kNames[i], "+7 999 123-45-67", boss_, 1 + i % 2);
    // Blank names the commands refuse, as a file from elsewhere may hold them.
    for (const char* blank : {"", " "})
        exec(fmt::format("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, "
                         "created_at, updated_at) VALUES ('blank{0}', 't', 'd', '{0}', '1', 1, 't', 't')",
                         blank));
    exec("UPDATE clients SET deleted = 1 WHERE full_name = 'Ян'");
    expect_keys_follow_names("store");
    expect_first_rows_in_order();
    // Masked as in the whole list, for a viewer who may not see the phones.
    user_with("plain", {});
    sign_in("plain", "pw");
    expect_first_rows_in_order();
    EXPECT_NE(ok("list_clients_first", R"({"count":3})").dump().find("+7 (***) ***-**-67"), std::string::npos);
}

TEST_F(NameKeys, EveryRoadThatWritesAClientKeepsItsKey) {
    // The command and the store.
    Json made = ok("create_client", R"({"input":{"full_name":"Ёлкин","phone":"1","shop_id":1}})");
    ok("update_client", fmt::format(R"({{"id":{},"input":{{"full_name":"Андреев","phone":"1","shop_id":2}}}})",
                                    made["id"].get<std::int64_t>()));
    expect_keys_follow_names("command");
    EXPECT_EQ(names(ok("list_clients_first", "{}")["rows"]), "Андреев");

    // REST.
    const std::string token = token_for("owner", test::kOwnerPassword);
    auto posted = rest("POST", "/api/clients", token, R"({"full_name":"zed","phone":"2","shop_id":2})");
    ASSERT_EQ(posted.status, 201) << posted.body;
    auto put = rest("PUT", fmt::format("/api/clients/{}", body_of(posted)["id"].get<std::int64_t>()), token,
                    R"({"full_name":"Ёжиков","phone":"2","shop_id":2})");
    ASSERT_EQ(put.status, 200) << put.body;
    expect_keys_follow_names("REST");
    auto first = rest("GET", "/api/clients/first", token);
    EXPECT_EQ(names(body_of(first)["rows"]), "Андреев,Ёжиков");
    EXPECT_EQ(first.body.find("name_key"), std::string::npos);
    EXPECT_EQ(rest("GET", "/api/clients", token).body.find("name_key"), std::string::npos);

    // Sync: the key is not sent, and one that arrives is not taken; a new row and a renamed
    // one get their keys here.
    const std::int64_t seq_before = count("SELECT MAX(sync_seq) FROM clients");
    std::vector<Json> rows;
    {
        auto db = lock_db(state());
        auto batch = sync::export_changes(*db, "clients", std::nullopt);
        ASSERT_TRUE(batch) << batch.error().display();
        ASSERT_EQ(batch->rows.size(), 2u);
        for (const auto& r : batch->rows) EXPECT_FALSE(r.contains("name_key")) << r.dump();
        Json renamed = batch->rows[0], fresh = batch->rows[0];
        renamed["full_name"] = "Вишневский";
        fresh["record_uid"] = "from-peer";
        fresh["full_name"] = "ёлка";
        for (Json* r : {&renamed, &fresh}) {
            (*r)["updated_utc"] = fmt::format(
                "{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 1min));
            (*r)["device_id"] = "peer-device";
            (*r)["name_key"] = "not a key";
            rows.push_back(*r);
        }
        auto applied = sync::apply_changes(*db, "clients", rows, "peer");
        ASSERT_TRUE(applied) << applied.error().display();
        EXPECT_EQ(applied->applied, 2u) << (applied->errors.empty() ? "" : applied->errors[0]);
    }
    expect_keys_follow_names("sync");
    EXPECT_EQ(names(ok("list_clients_first", "{}")["rows"]), "Вишневский,Ёжиков,ёлка");
    // The received rows took a change number each; the keys written with them took none.
    EXPECT_EQ(count("SELECT MAX(sync_seq) FROM clients"), seq_before + 2);

    // CSV import, which writes with the triggers off.
    Json report = ok_job("import_csv", Json{{"entity", "clients"},
                                        {"text", "ФИО;Телефон\r\nБорисов;3\r\nanna;4\r\nЁлкина;5\r\n"},
                                        {"shopId", 1}}
                                       .dump());
    EXPECT_EQ(report["imported"], 3) << report.dump();
    expect_keys_follow_names("CSV import");
    expect_first_rows_in_order();
    // A file large enough to be checked on several threads, each with its own collator.
    std::string text = "ФИО;Телефон\r\n";
    const char* stems[] = {"Щукин", "ёжик", "Aaron", "Эльза", "Ульяна", "бобров"};
    for (int i = 0; i < 9000; ++i) text += fmt::format("{} {};{}\r\n", stems[i % 6], 9000 - i, 100000 + i);
    report = ok_job("import_csv", Json{{"entity", "clients"}, {"text", text}, {"shopId", 2}}.dump());
    EXPECT_EQ(report["imported"], 9000) << report.dump().substr(0, 500);
    expect_keys_follow_names("large CSV import");
    expect_first_rows_in_order();

    // The counts follow a deletion too.
    ok("delete_client", fmt::format(R"({{"id":{}}})", made["id"].get<std::int64_t>()));
    expect_first_rows_in_order();
}

// The stored key is a prefix of a sort key: between any two names its byte order never
// contradicts the collator, and names alike in their first letters share it.
TEST(NameKeyPrefix, NeverContradictsTheCollator) {
    const auto order = NameOrder::russian().value();
    std::vector<std::string> names = kNames;
    for (const char* longer : {"Алексеев Александр Петрович", "Алексеев Александра", "Алексеев Алексей",
                               "Алексеева Анна", "Александр"})
        names.push_back(longer);
    for (const auto& a : names) {
        const std::string ka = order.sort_key_prefix(a, db::kNameKeyBytes);
        EXPECT_LE(ka.size(), db::kNameKeyBytes) << a;
        for (const auto& b : names) {
            const std::string kb = order.sort_key_prefix(b, db::kNameKeyBytes);
            const int c = order.compare(a, b);
            if (c < 0) {
                EXPECT_LE(ka, kb) << a << " / " << b;
            } else if (c == 0) {
                EXPECT_EQ(ka, kb) << a << " / " << b;
            }
        }
    }
    EXPECT_EQ(order.sort_key_prefix("Алексеев Александр Петрович", db::kNameKeyBytes),
              order.sort_key_prefix("Алексеев Александра", db::kNameKeyBytes));
}

// A file whose keys are missing (written by an older build) or were made under another
// collator version gets them right at open, without new change numbers to send.
TEST(NameKeysAtOpen, MissingAndOutdatedKeysAreMadeAgain) {
    test::TempDir dir;
    const std::string path = dir.file("tarvik.db");
    const std::string wrong = "SELECT COUNT(*) FROM clients WHERE name_key IS NOT name_sort_key(full_name)";
    struct Case {
        const char* what;
        const char* spoil;
    };
    const Case cases[] = {
        {"missing", "UPDATE clients SET name_key = NULL WHERE full_name <> 'b'"},
        {"outdated", "UPDATE clients SET name_key = X'00'; "
                     "UPDATE app_meta SET value = 'an older one' WHERE key = 'name_key_version'"},
    };
    std::int64_t seq = 0;
    {
        auto db = db::open_database(path).value();
        for (const char* name : {"b", "Ёж", "a", "ёж"}) {
            clients::ClientInput in;
            in.full_name = name;
            in.phone = "1";
            in.shop_id = 1;
            ASSERT_TRUE(clients::insert_client(db, "dev", in));
        }
        EXPECT_EQ(db.scalar_int(wrong).value(), 0);
        seq = db.scalar_int("SELECT value FROM sync_change_counter").value();
    }
    for (const auto& c : cases) {
        {
            auto db = db::open_database(path).value();
            ASSERT_TRUE(db.exec_batch(c.spoil));
            EXPECT_GT(db.scalar_int(wrong).value(), 0) << c.what;
        }
        auto db = db::open_database(path).value();
        EXPECT_EQ(db.scalar_int(wrong).value(), 0) << c.what;
        EXPECT_EQ(db.scalar_int("SELECT value FROM sync_change_counter").value(), seq) << c.what;
    }
}

}  // namespace
