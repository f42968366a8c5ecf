#pragma once
// Each client's sort key of its name (`clients.name_key`), kept so that the first rows of the
// list by name are a range of an index rather than a sort of the whole table. The key is the
// collator's (core/collate) and local to the device: triggers keep it with every insert and
// every change of the name, on any road; a bulk insert with the triggers off fills it after.
#include <array>
#include <string_view>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db {

// The triggers that keep the key and the live clients' counts (`client_live_counts`, per trade
// point); the bulk writers that turn triggers off stand in for them with fill_name_keys().
inline constexpr std::array<std::string_view, 5> kNameKeyTriggers = {
    "clients_name_key_ins", "clients_name_key_upd", "clients_live_ins", "clients_live_del", "clients_live_upd"};

// name_sort_key(text): the key as a BLOB, one collator per connection.
Status register_name_key_function(Db& db);
// Gives every client without a key its key, and counts the live clients afresh.
Status fill_name_keys(Db& db);
// Counts the live clients of each trade point afresh.
Status count_live_clients(Db& db);
// At open: every key again when they were made under another collator version, otherwise
// the missing ones (rows written by an older build, or before the column was there).
Status ensure_name_keys(Db& db);

}  // namespace tarvik::db
