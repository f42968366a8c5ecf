#pragma once
// The client records as one acting user meets them, shared by both roads: the access part
// decides what each viewer sees of a card, and its views are applied to the records here.
// Every write and its read-back run in one transaction together with the masking of the reply,
// so nothing is committed unless the reply can be built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/records.h"
#include "clients/records.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/record.h"

namespace tarvik::clients {

// What the access rules look at of a client.
access::Card card_of(const Client& c);
// Sets every viewer member of the record, and its phone as the viewer sees it (the view of
// the stored phone: applied once).
void apply_view(Client& c, access::CardView view);
// Fills every record for the viewer in place; on an error the caller discards the list.
Status apply_contact_access(db::Db& db, std::optional<std::int64_t> viewer, std::vector<Client>& list);
// The phone of a stored record as the viewer is shown it.
Result<std::string> phone_as_seen_by(db::Db& db, std::optional<std::int64_t> viewer, const Client& c);

// The live clients as the viewer sees them, read while the reply is written.
Result<db::RowStream<Client>> list_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                               std::optional<std::int64_t> shop_id);
// The first `count` live clients by name as the interface sorts names, as the viewer sees
// them, and the number of live clients (of the trade point, when given).
Result<ClientsHead> first_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                      std::optional<std::int64_t> shop_id, std::int64_t count);
// `owner`: the user who becomes the new card's owner, if any.
Result<Client> create_client_for(db::Db& db, std::string_view device_id, const ClientInput& input,
                                 std::optional<std::int64_t> owner, std::optional<std::int64_t> viewer);
Result<Client> update_client_for(db::Db& db, std::string_view device_id, std::int64_t id, const ClientInput& input,
                                 std::optional<std::int64_t> viewer);

}  // namespace tarvik::clients
