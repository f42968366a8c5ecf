#pragma once
// Each client's sort key of its name (`clients.name_key`), kept so that the first rows of the
// list by name are a range of an index rather than a sort of the whole table. The key is the
// collator's (core/collate) and local to the device: triggers keep it with every insert and
// every change of the name, on any road that does not write it in its INSERT itself (the
// imports do, and a bulk insert with the triggers off must).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/connection.h"

namespace tarvik::db {

// The triggers that keep the key and the live clients' counts (`client_live_counts`, per trade
// point); the bulk writers that turn triggers off write the keys with their rows and stand in
// for the counts with add_live_clients().
inline constexpr std::array<std::string_view, 5> kNameKeyTriggers = {
    "clients_name_key_ins", "clients_name_key_upd", "clients_live_ins", "clients_live_del", "clients_live_upd"};

// The stored key is the first bytes of the collator's sort key: byte order of the keys never
// contradicts the collator, and equal keys (names alike in their first dozen or so letters)
// are put in order by the collation `name_order`. Short, so that writing clients stays cheap.
inline constexpr std::size_t kNameKeyBytes = 16;

// name_sort_key(text): the key as a BLOB, and the collation name_order (the collator's
// compare), one collator each per connection.
Status register_name_key_function(Db& db);
// Gives every client without a key its key, and counts the live clients afresh.
Status fill_name_keys(Db& db);
// Counts the live clients of each trade point afresh.
Status count_live_clients(Db& db);
// Adds `n` live clients to a trade point's count, for a writer with the triggers off.
Status add_live_clients(Db& db, std::int64_t shop_id, std::int64_t n);
// The indexes of the keys cost a random insert per row each; a bulk writer adding at least as
// many clients as there are live ones drops them before its rows and makes them again after
// (one sort), in its transaction. The statements to make them again; none when they stay.
Result<std::vector<std::string>> drop_name_key_indexes(Db& db, std::int64_t adding);
Status remake_indexes(Db& db, const std::vector<std::string>& made);
// At open: every key again when they were made under another collator version, otherwise
// the missing ones (rows written by an older build, or before the column was there).
Status ensure_name_keys(Db& db);

}  // namespace tarvik::db
