#pragma once
// The account fixture plus what the customer tests keep needing: cards made straight through
// the store (with or without an owner), users with a chosen set of codenames, and the rows of
// the contact-access tables that only later parts write.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/store.h"
#include "users/users_app.h"

namespace tarvik::test {

class ClientsApp : public UsersApp {
protected:
    // A card in shop 1, owned by `owner` when given.
    std::int64_t card(const std::string& name, const std::string& phone, std::optional<std::int64_t> owner = {},
                      std::int64_t shop = 1) {
        auto db = lock_db(state());
        clients::ClientInput in;
        in.full_name = name;
        in.phone = phone;
        in.shop_id = shop;
        auto c = clients::insert_client(*db, "dev", in);
        EXPECT_TRUE(c) << c.error().display();
        if (!c) return 0;
        if (owner) {
            EXPECT_TRUE(clients::set_client_owner(*db, c->id, *owner));
        }
        return c->id;
    }
    // An active user holding exactly these entries ("codename" grants, "!codename" denies).
    std::int64_t user_with(const std::string& name, const std::vector<std::string>& entries) {
        std::int64_t u = make_user(name);
        if (!entries.empty()) assign(u, make_role("role of " + name, entries));
        return u;
    }
    void exec(const std::string& sql) {
        auto db = lock_db(state());
        auto r = db->exec_batch(sql);
        EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    }
    std::string text(const std::string& sql) {
        auto db = lock_db(state());
        auto st = db->prepare(sql);
        EXPECT_TRUE(st) << sql;
        if (!st || !*st->step()) return "<none>";
        return st->is_null(0) ? "<null>" : st->col_text(0);
    }
    // The REST server's port, as it reports itself.
    std::uint16_t rest_port() {
        std::string where = (*state().service_status->lock())["rest"];
        return static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
    }
    // A client object of a reply, found by name.
    static json::Json by_name(const json::Json& list, const std::string& name) {
        for (const auto& c : list)
            if (c["full_name"] == name) return c;
        ADD_FAILURE() << name << " not in " << list.dump();
        return {};
    }
    // A declared record as the replies write it.
    template <class R>
    static json::Json json_of(const R& r) {
        json::Json out;
        json::write_value(out, r);
        return out;
    }
    static std::string names(const json::Json& list, const char* key = "full_name") {
        std::string out;
        for (const auto& c : list) out += (out.empty() ? "" : ",") + c[key].get<std::string>();
        return out;
    }
};

}  // namespace tarvik::test
