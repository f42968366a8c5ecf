#include "clients/service.h"

#include <fmt/format.h>

#include "access/store.h"
#include "clients/store.h"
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
    auto st = TRY(select_clients(db, shop_id));
    auto seer = TRY(access::ContactViewer::open(db, viewer, access::kManyCards));
    return db::RowStream<Client>{[st = std::move(st), seer = std::move(seer)](Client& c) mutable -> Result<bool> {
        if (!TRY(st.step())) return false;
        TRY(db::read_row_into(st, c));
        apply_view(c, TRY(seer.view(card_of(c), c.phone)));
        return true;
    }};
}

Result<ClientsHead> first_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                      std::optional<std::int64_t> shop_id, std::int64_t count) {
    // Both reads see one state of the file.
    auto snapshot = TRY(db::ReadSnapshot::begin(db));
    ClientsHead head;
    // The stored keys hold the collator's order, so the first rows are a range of an index;
    // equal names under the collator keep the order of their bytes, then of their ids.
    static const std::string all = fmt::format(
        "SELECT {} FROM clients INDEXED BY idx_clients_name_key WHERE deleted = 0 "
        "ORDER BY name_key, full_name, id LIMIT ?1",
        db::columns<Client>());
    static const std::string of_shop = fmt::format(
        "SELECT {} FROM clients INDEXED BY idx_clients_shop_name_key WHERE shop_id = ?2 AND deleted = 0 "
        "ORDER BY name_key, full_name, id LIMIT ?1",
        db::columns<Client>());
    auto rows = TRY(db.prepare_cached(shop_id ? of_shop : all));
    rows.bind(1, count);
    if (shop_id) rows.bind(2, *shop_id);
    head.rows = TRY(db::read_rows<Client>(rows));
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
