#include "clients/service.h"

#include "access/store.h"
#include "clients/store.h"

namespace tarvik::clients {

namespace {

Result<Client> as_seen_by(db::Db& db, std::optional<std::int64_t> viewer, Client c) {
    std::vector<Client> one{std::move(c)};
    TRY(access::apply_contact_access(db, viewer, one));
    return std::move(one.front());
}

}  // namespace

Result<std::vector<Client>> list_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                             std::optional<std::int64_t> shop_id) {
    auto list = TRY(query_clients(db, shop_id));
    TRY(access::apply_contact_access(db, viewer, list));
    return list;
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
