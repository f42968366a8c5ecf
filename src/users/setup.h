#pragma once
// First run: whether the installation still waits for its owner, and the owner's registration.
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "db/connection.h"
#include "users/records.h"

namespace tarvik::users {

inline constexpr std::size_t kOwnerPasswordMinChars = 6;

Result<SetupStatus> fetch_setup_status(db::Db& db);

struct RegisteredOwner {
    User owner;
    std::optional<std::int64_t> retired_initial_account;
};

// Creates the owner (an active superuser holding the built-in administrator role in every
// shop), retires the initial account and marks set-up complete, all in one transaction.
// Refused for good once set-up is complete.
Result<RegisteredOwner> register_owner(db::Db& db, const UserInput& input);

}  // namespace tarvik::users
