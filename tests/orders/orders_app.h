#pragma once
// The catalogue fixture plus what the order tests keep needing: orders placed through the
// command, their history and counter rows read straight from the tables, calendar days of the
// computer's own time zone, and a notifier that records new-order notices instead of delivering.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalog_app.h"
#include "notify/notices.h"
#include "orders/notice.h"

namespace tarvik::test {

class OrdersApp : public CatalogApp {
protected:
    using Json = json::Json;
    struct Pushed {
        Notification notice;
        std::vector<std::string> channels;
    };

    void SetUp() override {
        CatalogApp::SetUp();
        owner();  // signed in, and a superuser
        state().notifier = notify::make_notifier([this](AppState s, Notification n,
                                                        std::vector<std::string> channels) {
            // The command must have given the database back before it hands the notice over:
            // taking it again on the same thread would stop the program.
            { auto db = lock_db(s); }
            pushed_.push_back({std::move(n), std::move(channels)});
        });
    }
    void TearDown() override {
        state().notifier.reset();
        CatalogApp::TearDown();
    }

    // create_order with this input, which must succeed.
    Json place(std::string_view input) {
        auto r = create("create_order", input);
        EXPECT_TRUE(r.ok) << input << ": " << r.value.dump();
        return r.value;
    }
    // The order's history as the command lists it.
    Json history(std::int64_t order_id) {
        return ok("list_order_status_history", fmt::format(R"({{"orderId":{}}})", order_id));
    }
    // "counter revision device_id" of a prefix's counter row, or "<none>".
    std::string counter_row(const std::string& prefix) {
        auto db = lock_db(state());
        auto st = db->query("SELECT counter || ' ' || revision || ' ' || device_id FROM trade_point_counters "
                            "WHERE prefix = ?1",
                            prefix);
        EXPECT_TRUE(st);
        if (!st || !*st->step()) return "<none>";
        return st->col_text(0);
    }
    // Today moved by `days`, as the computer's own calendar has it.
    std::string day(int days) { return text(fmt::format("SELECT date('now','localtime','{:+} days')", days)); }
    std::int64_t shop_with_prefix(const std::string& name, const std::string& prefix) {
        auto r = create("create_shop", Json{{"name", name}, {"prefix", prefix}}.dump());
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.ok ? r.value["id"].get<std::int64_t>() : 0;
    }

    std::vector<Pushed> pushed_;
};

}  // namespace tarvik::test
