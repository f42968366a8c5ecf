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

Result<ClientsHead> first_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                      std::optional<std::int64_t> shop_id, std::int64_t count) {
    const auto order = TRY(NameOrder::russian());
    struct Name {
        std::int64_t id;
        std::string name;
    };
    // Equal names under the collator keep the order of their bytes, then of their ids.
    auto before = [&](const Name& a, const Name& b) {
        if (int c = order.compare(a.name, b.name)) return c < 0;
        if (int c = a.name.compare(b.name)) return c < 0;
        return a.id < b.id;
    };
    const auto n = static_cast<std::size_t>(count);
    // Both reads see one state of the file.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    // Only ids and names are read for all: a name goes in when it comes before the last
    // kept one, so most rows cost one comparison.
    auto st = TRY(shop_id ? db.query("SELECT id, full_name FROM clients WHERE deleted = 0 AND shop_id = ?1", *shop_id)
                          : db.prepare("SELECT id, full_name FROM clients WHERE deleted = 0"));
    ClientsHead head;
    std::vector<Name> kept;
    kept.reserve(n + 1);
    while (TRY(st.step())) {
        ++head.total;
        Name next{st.col_int(0), st.col_text(1)};
        if (kept.size() == n && !before(next, kept.back())) continue;
        kept.insert(std::upper_bound(kept.begin(), kept.end(), next, before), std::move(next));
        if (kept.size() > n) kept.pop_back();
    }
    if (kept.empty()) return head;
    std::string ids;
    for (const auto& k : kept) ids += fmt::format("{}{}", ids.empty() ? "" : ",", k.id);
    auto rows = TRY(db.prepare(
        fmt::format("SELECT {} FROM clients WHERE id IN ({})", db::columns<Client>(), ids)));
    auto found = TRY(db::read_rows<Client>(rows));
    // The rows in the kept order.
    head.rows.reserve(found.size());
    for (const auto& k : kept) {
        auto it = std::find_if(found.begin(), found.end(), [&](const Client& c) { return c.id == k.id; });
        if (it != found.end()) head.rows.push_back(std::move(*it));
    }
    TRY(apply_contact_access(db, viewer, head.rows));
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
