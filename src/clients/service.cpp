#include "clients/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "access/store.h"
#include "clients/store.h"
#include "core/collate.h"
#include "db/record.h"

namespace tarvik::clients {

access::Card card_of(const Client& c) { return access::Card{c.id, c.created_by_id}; }

void apply_view(Client& c, access::CardView view) {
    if (view.masked_phone) c.phone = std::move(*view.masked_phone);
    c.phone_hidden = view.phone_hidden;
    c.contact_access = std::move(view.contact_access);
    c.owner_name = std::move(view.owner_name);
    c.can_decide_contact = view.can_decide_contact;
    c.contact_request_status = std::move(view.contact_request_status);
    c.contact_source = std::move(view.contact_source);
    c.contact_expires_at = std::move(view.contact_expires_at);
    c.contact_session_id = view.contact_session_id;
}

Status apply_contact_access(db::Db& db, std::optional<std::int64_t> viewer, std::vector<Client>& list) {
    auto seer = TRY(access::ContactViewer::open(db, viewer, list.size()));
    std::vector<access::Card> cards;
    cards.reserve(list.size());
    for (const auto& c : list) cards.push_back(card_of(c));
    TRY(seer.prepare(cards));
    for (std::size_t i = 0; i < list.size(); ++i) apply_view(list[i], TRY(seer.view(cards[i], list[i].phone)));
    return {};
}

Result<std::string> phone_as_seen_by(db::Db& db, std::optional<std::int64_t> viewer, const Client& c) {
    auto seer = TRY(access::ContactViewer::open(db, viewer, 1));
    auto view = TRY(seer.view(card_of(c), c.phone));
    return view.masked_phone ? std::move(*view.masked_phone) : c.phone;
}

namespace {

Result<Client> as_seen_by(db::Db& db, std::optional<std::int64_t> viewer, Client c) {
    std::vector<Client> one{std::move(c)};
    TRY(apply_contact_access(db, viewer, one));
    return std::move(one.front());
}

}  // namespace

Result<db::RowStream<Client>> list_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                               std::optional<std::int64_t> shop_id) {
    struct Rows {
        db::Statement st;
        access::ContactViewer seer;
        Client seen;  // the members the view reads and writes, reused from row to row
    };
    auto rows = std::make_shared<Rows>(TRY(select_clients(db, shop_id)),
                                       TRY(access::ContactViewer::open(db, viewer, access::kManyCards)), Client{});
    return db::RowStream<Client>{
        [rows](Client& c) -> Result<bool> {
            if (!TRY(rows->st.step())) return false;
            TRY(db::read_row_into(rows->st, c));
            apply_view(c, TRY(rows->seer.view(card_of(c), c.phone)));
            return true;
        },
        // Only the card and the number are read into the record for the view; the other columns
        // go to JSON as they are.
        [rows](json::Writer& w, rec::Order order) -> Result<bool> {
            auto& [st, seer, c] = *rows;
            if (!TRY(st.step())) return false;
            TRY(db::read_field<db::field_named<Client>("id")>(st, c));
            TRY(db::read_field<db::field_named<Client>("created_by_id")>(st, c));
            TRY(db::read_field<db::field_named<Client>("phone")>(st, c));
            apply_view(c, TRY(seer.view(card_of(c), c.phone)));
            TRY((db::write_row<Client, &Client::phone>(st, w, c, order)));
            return true;
        }};
}

namespace {

// The trade points that have clients, one seek each down the index they lead.
constexpr std::string_view kClientShops =
    "WITH RECURSIVE s(id) AS (SELECT MIN(shop_id) FROM clients UNION ALL "
    "SELECT (SELECT MIN(shop_id) FROM clients WHERE shop_id > s.id) FROM s WHERE s.id IS NOT NULL) "
    "SELECT id FROM s WHERE id IS NOT NULL";

// One trade point's first rows by name, and their keys. The stored keys never contradict the
// collator, so the rows are a range of the index; the rows of one key are sorted by the
// collator among themselves (SQLite sorts each run of equal keys and stops at the limit), and
// equal names under the collator keep the order of their bytes, then of their ids.
const std::string& first_of_shop_sql() {
    static const std::string sql = fmt::format(
        "SELECT {}, name_key FROM clients INDEXED BY idx_clients_shop_name_key WHERE shop_id = ?2 AND deleted = 0 "
        "ORDER BY name_key, full_name COLLATE name_order, full_name, id LIMIT ?1",
        db::columns<Client>());
    return sql;
}

// A trade point's rows as they come, the next one read only once the one before is taken.
struct ShopRun {
    db::Statement st;
    Client row;
    std::string key;
    Result<bool> next() {
        if (!TRY(st.step())) return false;
        TRY(db::read_row_into(st, row));
        const int k = sqlite3_column_count(st.raw()) - 1;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st.raw(), k));
        key.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), k)));
        return true;
    }
};

// The first rows of one trade point, or of all of them merged from each one's rows in order:
// the cost is the rows given and one per trade point, at any number of clients.
Result<std::vector<Client>> first_rows(db::Db& db, std::optional<std::int64_t> shop_id, std::int64_t count) {
    std::vector<std::int64_t> shops;
    if (shop_id) {
        shops.push_back(*shop_id);
    } else {
        auto st = TRY(db.prepare_cached(std::string(kClientShops)));
        while (TRY(st.step())) shops.push_back(st.col_int(0));
    }
    std::vector<ShopRun> runs;
    runs.reserve(shops.size());
    for (std::size_t i = 0; i < shops.size(); ++i) {
        // Each trade point's statement is open while the others are, so each place in the
        // list keeps one of its own for the next call.
        const auto shop = shops[i];
        ShopRun run{TRY(db.prepare_cached(fmt::format("{} -- {}", first_of_shop_sql(), i))), {}, {}};
        run.st.bind(1, count);
        run.st.bind(2, shop);
        if (TRY(run.next())) runs.push_back(std::move(run));
    }
    const auto order = TRY(NameOrder::russian());
    auto before = [&](const ShopRun& a, const ShopRun& b) {
        if (int c = a.key.compare(b.key)) return c < 0;
        if (int c = order.compare(a.row.full_name, b.row.full_name)) return c < 0;
        if (int c = a.row.full_name.compare(b.row.full_name)) return c < 0;
        return a.row.id < b.row.id;
    };
    std::vector<Client> rows;
    while (!runs.empty() && static_cast<std::int64_t>(rows.size()) < count) {
        auto first = std::min_element(runs.begin(), runs.end(), before);
        rows.push_back(first->row);
        if (!TRY(first->next())) runs.erase(first);
    }
    return rows;
}

}  // namespace

Result<ClientsHead> first_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                      std::optional<std::int64_t> shop_id, std::int64_t count) {
    // Both reads see one state of the file.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    ClientsHead head;
    head.rows = TRY(first_rows(db, shop_id, count));
    // Kept with every write, so the count does not walk the table either.
    head.total = TRY(
        shop_id ? db.scalar_int("SELECT coalesce(SUM(live), 0) FROM client_live_counts WHERE shop_id = ?1", *shop_id)
                : db.scalar_int("SELECT coalesce(SUM(live), 0) FROM client_live_counts"));
    // A few cards of many: each card's grants and requests are looked up by the card, rather
    // than all of the viewer's read at once, which grow with the number of clients.
    auto seer = TRY(access::ContactViewer::open(db, viewer, 1));
    std::vector<access::Card> cards;
    cards.reserve(head.rows.size());
    for (const auto& c : head.rows) cards.push_back(card_of(c));
    TRY(seer.prepare(cards));
    for (std::size_t i = 0; i < head.rows.size(); ++i)
        apply_view(head.rows[i], TRY(seer.view(cards[i], head.rows[i].phone)));
    return head;
}

Result<Client> create_client_for(db::Db& db, std::string_view device_id, const ClientInput& input,
                                 std::optional<std::int64_t> owner, std::optional<std::int64_t> viewer) {
    auto tx = TRY(db::Transaction::begin(db));
    Client c = TRY(insert_client(db, device_id, input));
    if (owner) {
        TRY(set_client_owner(db, c.id, *owner));
        c.created_by_id = *owner;
    }
    Client seen = TRY(as_seen_by(db, viewer, std::move(c)));
    TRY(tx.commit());
    return seen;
}

Result<Client> update_client_for(db::Db& db, std::string_view device_id, std::int64_t id, const ClientInput& input,
                                 std::optional<std::int64_t> viewer) {
    auto tx = TRY(db::Transaction::begin(db));
    Client c = TRY(save_client(db, device_id, id, input, viewer));
    Client seen = TRY(as_seen_by(db, viewer, std::move(c)));
    TRY(tx.commit());
    return seen;
}

}  // namespace tarvik::clients
