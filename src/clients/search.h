#pragma once
// Finding clients by the digits of a phone, and the clients or companies that may duplicate
// one being entered. Every search returns at most kSearchLimit rows; inputs that cannot match
// (no digits, a name under three characters, a blank INN) return an empty list without SQL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::clients {

inline constexpr std::size_t kSearchLimit = 20;

// The characters "0" to "9" of the text, in order: the one rule by which phones are compared
// (the SQL function digits_only applies the same rule to stored phones).
std::string phone_digits(std::string_view text);

// Live clients whose phone digits contain the typed digits, masked for `viewer`. A client whose
// phone the viewer may not see is found only by its whole number, so a hidden number cannot
// be rebuilt digit by digit.
Result<std::vector<Client>> query_clients_by_phone(db::Db& db, std::optional<std::int64_t> viewer,
                                                   std::string_view phone);
// Clients matching the phone (as above) or holding the name (three characters at least, any
// letter case), each once, masked for `viewer`.
Result<std::vector<Client>> query_client_duplicates(db::Db& db, std::optional<std::int64_t> viewer,
                                                    const std::optional<std::string>& phone,
                                                    const std::optional<std::string>& name);
// Live companies matching the name, the phone digits or exactly the trimmed INN.
Result<std::vector<Company>> query_company_duplicates(db::Db& db, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& phone,
                                                      const std::optional<std::string>& inn);

}  // namespace tarvik::clients
