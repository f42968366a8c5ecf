#pragma once
// The client operations as one acting user meets them, shared by the commands and the REST
// routes: every write and its read-back run in one transaction together with the masking of
// the reply, so nothing is committed unless the reply can be built.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "clients/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::clients {

Result<std::vector<Client>> list_clients_for(db::Db& db, std::optional<std::int64_t> viewer,
                                             std::optional<std::int64_t> shop_id);
// `owner`: the user who becomes the new card's owner, if any.
Result<Client> create_client_for(db::Db& db, std::string_view device_id, const ClientInput& input,
                                 std::optional<std::int64_t> owner, std::optional<std::int64_t> viewer);
Result<Client> update_client_for(db::Db& db, std::string_view device_id, std::int64_t id, const ClientInput& input,
                                 std::optional<std::int64_t> viewer);

}  // namespace tarvik::clients
