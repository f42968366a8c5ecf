#pragma once
// The installation of the customer tests with the owner signed in, plus what the stock tests
// keep needing: movements recorded through the command, and the stored level of a product at a
// trade point read straight from the table.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "clients/clients_app.h"

namespace tarvik::test {

struct Level {
    std::int64_t quantity = 0;
    std::int64_t reserved = 0;
    std::int64_t revision = 0;
    bool deleted = false;
    bool operator==(const Level&) const = default;
};

class StockApp : public ClientsApp {
protected:
    void SetUp() override {
        ClientsApp::SetUp();
        if (HasFatalFailure()) return;
        owner();
    }
    // The movement as recorded; the input is the JSON of a StockMovementInput.
    json::Json record(const std::string& input) {
        return ok("create_stock_movement", fmt::format(R"({{"input":{}}})", input));
    }
    // Brings the product's level at the trade point to `quantity` with `reserved` set aside.
    void stock(std::int64_t product, std::int64_t shop, std::int64_t quantity, std::int64_t reserved = 0) {
        record(fmt::format(R"({{"quantity":{},"movement_type":"incoming","product_id":{},"shop_id":{}}})", quantity,
                           product, shop));
        if (reserved)
            ok("reserve_stock", fmt::format(R"({{"productId":{},"shopId":{},"qty":{}}})", product, shop, reserved));
    }
    // The stored row, deleted or not; all zero without one.
    Level level(std::int64_t product, std::int64_t shop) {
        auto db = lock_db(state());
        auto st = db->query(
            "SELECT quantity, reserved_quantity, revision, deleted FROM product_stock WHERE product_id = ?1 AND "
            "shop_id = ?2",
            product, shop);
        EXPECT_TRUE(st);
        if (!st || !*st->step()) return {};
        return Level{st->col_int(0), st->col_int(1), st->col_int(2), st->col_bool(3)};
    }
    static std::string ids(const json::Json& list, const char* key) {
        std::string out;
        for (const auto& row : list) out += (out.empty() ? "" : ",") + row[key].dump();
        return out;
    }
};

}  // namespace tarvik::test
