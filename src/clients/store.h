#pragma once
// SQL of clients, companies, contacts and the own organisation, on their record declarations.
// Every function takes the connection its caller holds; the caller passes this device's id where a
// write stamps it. A write and its read-back form one unit (a savepoint inside the caller's
// transaction), so a write that cannot be read back leaves nothing behind.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "clients/records.h"
#include "core/error.h"
#include "db/connection.h"

namespace tarvik::clients {

// ---- clients --------------------------------------------------------------------------------
// Live clients by full_name (byte order), of one shop or of all: the statement, and its rows.
Result<db::Statement> select_clients(db::Db& db, std::optional<std::int64_t> shop_id);
Result<std::vector<Client>> query_clients(db::Db& db, std::optional<std::int64_t> shop_id);
// Deleted ones included; none when no row has the id.
Result<std::optional<Client>> get_client(db::Db& db, std::int64_t id);
Result<Client> insert_client(db::Db& db, std::string_view device_id, const ClientInput& input);
// Replaces every editable column. A phone containing "*" that equals the masked form `viewer`
// is shown of the stored number keeps the stored number; any other phone is stored as typed.
Result<Client> save_client(db::Db& db, std::string_view device_id, std::int64_t id, const ClientInput& input,
                           std::optional<std::int64_t> viewer);
// Gives an ownerless card its owner; touches no replication column.
Status set_client_owner(db::Db& db, std::int64_t client_id, std::int64_t user_id);

// ---- companies ------------------------------------------------------------------------------
Result<std::vector<Company>> query_companies(db::Db& db);
// Deleted ones included; none when no row has the id.
Result<std::optional<Company>> fetch_company(db::Db& db, std::int64_t id);
Result<Company> insert_company(db::Db& db, std::string_view device_id, const CompanyInput& input);
Result<Company> save_company(db::Db& db, std::string_view device_id, std::int64_t id, const CompanyInput& input);

// ---- own organisation -------------------------------------------------------------------------
// The marked company's id; none when nothing (or nothing readable) is stored.
Result<std::optional<std::int64_t>> read_org_company_id(db::Db& db);
// Stores the mark, or removes it without an id.
Status save_org_company_id(db::Db& db, std::optional<std::int64_t> company_id);

// ---- contacts -------------------------------------------------------------------------------
Result<std::vector<Contact>> query_contacts(db::Db& db, std::optional<std::int64_t> company_id);
Result<std::optional<Contact>> get_contact(db::Db& db, std::int64_t id);
Result<Contact> insert_contact(db::Db& db, std::string_view device_id, const ContactInput& input);
Result<Contact> save_contact(db::Db& db, std::string_view device_id, std::int64_t id, const ContactInput& input);

}  // namespace tarvik::clients
