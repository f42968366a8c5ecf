#pragma once
// The order fixture plus what the export tests keep needing: orders written straight into the
// tables with every column a document reads, a fake printing browser, and the tools that read
// the files back (python3 with openpyxl, pdftotext, pdfinfo).
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orders/orders_app.h"
#include "profiles/store.h"

namespace tarvik::test {

// Holds the column values of one order. Empty text fields from prefix to shipment are stored as
// NULL, which is how a test leaves a column unset; created_at is stored as given. The amounts
// aren't worked out from lines, so a test that needs them to agree must set both.
struct OrderRow {
    std::string created_at = "2025-03-07T10:00:00+00:00";
    std::int64_t client = 0;
    std::optional<std::int64_t> shop{};
    std::string prefix = "Ц";
    std::string number{};  // "Ц/1"
    std::string receipt{};
    std::string payment_method{};
    std::string payment_date{};
    std::string warehouse_arrival{};
    std::string shipment{};
    double total = 0, prepayment = 0, discount_amount = 0, discount_percent = 0;
    double delivery = 0, lift = 0, assembly = 0;
    bool deleted = false;
    // name, article, quantity
    std::vector<std::tuple<std::string, std::string, std::int64_t>> lines{};
};

class ExportsApp : public OrdersApp {
protected:
    // Returns the new shop's id for OrderRow::shop. An empty prefix becomes NULL, but an empty
    // address or phone stays an empty string.
    std::int64_t shop_row(const std::string& name, const std::string& prefix = "", const std::string& address = "",
                          const std::string& phone = "") {
        auto db = lock_db(state());
        // The values are bound as name, address, phone, prefix, which differs from the parameter
        // order of shop_row. The random 8-byte record_uid lets a test add several shops without
        // choosing keys.
        auto r = db->execute(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, address, phone, prefix, created_at, "
            "updated_at) VALUES (lower(hex(randomblob(8))), 't', 'd', ?1, ?2, ?3, NULLIF(?4, ''), 't', 't')",
            name, address, phone, prefix);
        EXPECT_TRUE(r) << r.error().display();
        return db->last_insert_rowid();
    }
    void set_address(std::int64_t client, const std::string& address) {
        auto db = lock_db(state());
        // The client must already exist: an UPDATE that matches no row still succeeds, so this
        // check doesn't catch a wrong id.
        EXPECT_TRUE(db->execute("UPDATE clients SET delivery_address = ?1 WHERE id = ?2", address, client));
    }
    std::int64_t order_row(const OrderRow& o) {
        auto db = lock_db(state());
        // Placeholder ?2 is used twice, so status_updated_at equals created_at. A new column needs
        // its placeholder and its argument in the same position, as the values are bound by order.
        auto r = db->execute(
            "INSERT INTO orders (record_uid, updated_utc, device_id, deleted, created_at, status_updated_at, client_id, "
            "shop_id, order_prefix, order_number, receipt_number, payment_method, payment_date, "
            "warehouse_arrival_date, client_shipment_date, total_amount, prepayment, discount_amount, "
            "discount_percent, delivery_cost, lift_cost, assembly_cost) VALUES (lower(hex(randomblob(8))), 't', 'd', "
            "?1, ?2, ?2, ?3, ?4, NULLIF(?5, ''), NULLIF(?6, ''), NULLIF(?7, ''), NULLIF(?8, ''), NULLIF(?9, ''), "
            "NULLIF(?10, ''), NULLIF(?11, ''), ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
            o.deleted, o.created_at, o.client, o.shop, o.prefix, o.number, o.receipt, o.payment_method, o.payment_date,
            o.warehouse_arrival, o.shipment, o.total, o.prepayment, o.discount_amount, o.discount_percent, o.delivery,
            o.lift, o.assembly);
        // ASSERT_TRUE works only in functions returning void, so a failed insert is recorded and
        // the code runs on; the id returned is then not that of a new order.
        EXPECT_TRUE(r) << r.error().display();
        // Read before the lines go in, because their inserts change last_insert_rowid.
        std::int64_t id = db->last_insert_rowid();
        for (const auto& [name, article, qty] : o.lines) {
            // The price is fixed at 100 whatever the order's total. An empty article becomes NULL.
            auto l = db->execute(
                "INSERT INTO order_items (record_uid, updated_utc, device_id, quantity, order_id, custom_name, "
                "custom_sku, price) VALUES (lower(hex(randomblob(8))), 't', 'd', ?1, ?2, ?3, NULLIF(?4, ''), 100)",
                qty, id, name, article);
            EXPECT_TRUE(l) << l.error().display();
        }
        return id;
    }

    // A program named like a browser that "prints" by writing a PDF header and then the HTML it
    // was given, so a test reads what the document would have shown.
    std::string fake_browser(int delay_seconds = 0) {
        auto dir = tmp_.path() / "bin";
        std::filesystem::create_directories(dir);
        auto path = dir / "chromium";
        write_file(path,
                   "#!/bin/sh\n"
                   "[ \"$1\" = --version ] && { echo 'Chromium 120.0.1'; exit 0; }\n"
                   "out=''; url=''\n"
                   "for a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; file://*) "
                   "url=\"$a\";; esac; done\n"
                   "f=$(printf '%s' \"${url#file://}\" | sed 's/%20/ /g')\n" +
                       (delay_seconds ? fmt::format("sleep {}\n", delay_seconds) : std::string()) +
                   "{ printf '%%PDF-1.4\\n'; cat \"$f\"; } > \"$out\"\n");
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    // The bundled profiles with `id` selected, in the store every copy of the state shares.
    void select_profile(const std::string& id) {
        profiles::ProfilesStore& store = *state().profiles;
        *store.dirs.write() = profiles::ProfileDirs{source_profiles_dir(), std::nullopt};
        store.selection.write()->selected = id;
    }
    void put_template(const std::string& family, const std::string& name, const std::string& text) {
        // Uses the same folder layout as override_franchise_templates, so a file put here under
        // "korfa" with one of its names replaces that one.
        auto dir = state().db_path.parent_path() / "templates" / family;
        std::filesystem::create_directories(dir);
        write_file(dir / (name + ".html"), text);
    }

    // Small franchise templates in the data folder, which take the place of the built-in ones.
    void override_franchise_templates() {
        auto dir = state().db_path.parent_path() / "templates" / "korfa";
        std::filesystem::create_directories(dir);
        write_file(dir / "label_sheet.html",
                   "<html><body>{{#each sheet.labels}}<p>{{order_label}} {{client_phone}} {{model}}</p>{{/each}}</body></html>");
        write_file(dir / "delivery_sheet.html",
                   "<html><body>{{#each orders}}<p>{{number}} {{client_phone}} {{items_list}}</p>{{/each}}</body></html>");
        write_file(dir / "driver_list.html",
                   "<html><body>{{list.contact}}{{#each rows}}<p>{{order}} {{phone}}</p>{{/each}}</body></html>");
        write_file(dir / "packer_list.html",
                   "<html><body>{{list.summary}}{{#each rows}}<p>{{product}} {{phone}}</p>{{/each}}</body></html>");
    }

    // The output of a command line, or none when it fails.
    static std::optional<std::string> run(const std::string& command) {
        std::string out;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) return std::nullopt;
        std::array<char, 4096> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        // The pipe is read to its end before pclose waits, so a long output can't block the child.
        // A non-zero exit status or a signal discards the text already read.
        return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
    }

    TempDir tmp_;
};

}  // namespace tarvik::test
