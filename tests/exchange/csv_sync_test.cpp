// Rows written by a CSV import go to a peer like any other change: a pull after the import
// brings each of them once, and a change to one of them afterwards comes again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/random.h"
#include "core/time.h"
#include "exchange/csv_import.h"
#include "support/memory_sync.h"

using namespace tarvik;
using tarvik::test::Installation;
using tarvik::test::pull;

namespace {

Result<exchange::CsvImportReport> import_clients(Installation& at, const std::string& text) {
    auto parsed = exchange::parse_csv_import(exchange::CsvEntity::Clients, text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto db = lock_db(*at.state);
    return exchange::import_csv_rows(*db, at.id(), exchange::CsvEntity::Clients, "clients", *parsed, 1);
}

TEST(CsvImportSync, APullAfterAnImportBringsEveryImportedRowOnce) {
    Installation host("host"), guest("guest");
    {
        const std::string now = now_rfc3339();
        auto db = lock_db(*host.state);
        ASSERT_TRUE(db->execute("INSERT INTO shops (id, record_uid, updated_utc, device_id, name, created_at, "
                                "updated_at) VALUES (1, ?1, ?2, 'h', 'Точка', ?2, ?2)",
                                uuid_v4(), now));
        ASSERT_TRUE(db->execute("INSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, "
                                "created_at, updated_at) VALUES (?1, ?2, 'h', 'Прежний', '0', 1, ?2, ?2)",
                                uuid_v4(), now));
    }
    // The guest's cursor stands after the host's rows so far.
    ASSERT_TRUE(pull(host, guest));
    ASSERT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 1);

    // More than one batch of rows, one of them refused in the file's checks.
    std::string csv = "ФИО;Телефон\n";
    for (int i = 0; i < 1200; ++i) csv += fmt::format("Клиент {};{}\n", i, i == 600 ? "" : "+7 900 1");
    auto report = import_clients(host, csv);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->imported, 1199);

    auto pulled = pull(host, guest);
    ASSERT_TRUE(pulled) << pulled.error().display();
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients WHERE full_name LIKE 'Клиент %'"), 1199);
    EXPECT_EQ(guest.count("SELECT COUNT(DISTINCT record_uid) FROM clients"), 1200);
    // Nothing new: nothing comes again.
    ASSERT_TRUE(pull(host, guest));
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients"), 1200);

    // A later change of an imported row travels as well.
    {
        auto db = lock_db(*host.state);
        ASSERT_TRUE(db->execute("UPDATE clients SET note = 'позвонить', updated_utc = ?1 WHERE full_name = 'Клиент 7'",
                                now_rfc3339()));
    }
    ASSERT_TRUE(pull(host, guest));
    EXPECT_EQ(guest.count("SELECT COUNT(*) FROM clients WHERE full_name = 'Клиент 7' AND note = 'позвонить'"), 1);
}

}  // namespace
