#pragma once
// The records of clients, companies, contacts and attachments: each with its one field
// declaration (JSON reading and writing) and, for stored records, its row reader and the
// column list every query of it selects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "core/error.h"
#include "core/json.h"
#include "db/connection.h"

namespace tarvik::clients {

// How a client or lead came to the business when nobody says otherwise.
inline constexpr std::string_view kDefaultSource = "direct";

// ---- clients ------------------------------------------------------------------------------

inline constexpr std::string_view kClientColumns =
    "id, record_uid, updated_utc, revision, device_id, deleted, full_name, phone, email, "
    "delivery_address, source, note, company_id, shop_id, created_at, updated_at, created_by_id";

// A private person. The first seventeen fields are the stored row; the rest describe the row
// for one viewer (access::apply_contact_access fills them) and are never written back.
struct Client {
    std::int64_t id = 0;
    std::string record_uid;
    std::string updated_utc;
    std::int64_t revision = 0;
    std::string device_id;
    bool deleted = false;
    std::string full_name;
    std::string phone;  // as stored, or masked when phone_hidden
    std::optional<std::string> email;
    std::string delivery_address;
    std::string source;
    std::string note;
    std::optional<std::int64_t> company_id;
    std::int64_t shop_id = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::int64_t> created_by_id;  // the card's owner

    std::optional<std::string> owner_name;
    std::optional<bool> phone_hidden;
    std::optional<std::string> contact_access;
    std::optional<std::string> contact_request_status;
    std::optional<bool> can_decide_contact;
    std::optional<std::string> contact_source;
    std::optional<std::string> contact_expires_at;
    std::optional<std::int64_t> contact_session_id;

    // Fields in key order; the first kRowFieldCount are always written, the others only when set.
    static const json::FieldList<Client>& fields();
    static constexpr std::size_t kRowFieldCount = 17;

    // From the client columns (kClientColumns), by position; a column of another type is a Db error.
    static Result<Client> from_row(const db::Statement& st);
    json::Json serialize() const;
    static json::Json serialize(const std::vector<Client>& list);
};

// So that generic writers (json::write_value of a vector) take the same form.
inline void write_value(json::Json& out, const Client& c) { out = c.serialize(); }

struct ClientInput {
    std::string full_name;
    std::string phone;
    std::optional<std::string> email;
    std::string delivery_address;
    std::string source = std::string(kDefaultSource);
    std::string note;
    std::optional<std::int64_t> company_id;
    std::optional<std::int64_t> shop_id;  // required by both writes

    static const json::FieldList<ClientInput>& json_fields();
    // What every missing key takes (`ClientInput::default`): empty texts, source "direct".
    static ClientInput defaults() { return ClientInput{}; }
};

// ---- companies ----------------------------------------------------------------------------

inline constexpr std::string_view kCompanyColumns =
    "id, record_uid, updated_utc, revision, device_id, deleted, "
    "name, phone, email, inn, kpp, ogrn, legal_address, actual_address, website, note, "
    "shop_id, created_at, updated_at";

struct Company {
    std::int64_t id = 0;
    std::string record_uid;
    std::string updated_utc;
    std::int64_t revision = 0;
    std::string device_id;
    bool deleted = false;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> inn;
    std::optional<std::string> kpp;
    std::optional<std::string> ogrn;
    std::string legal_address;
    std::string actual_address;
    std::optional<std::string> website;
    std::string note;
    std::optional<std::int64_t> shop_id;
    std::string created_at;
    std::string updated_at;

    static const json::FieldList<Company>& json_fields();
    // From the company columns; only identity and replication columns are read strictly.
    static Result<Company> from_row(const db::Statement& st);
};

struct CompanyInput {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> inn;
    std::optional<std::string> kpp;
    std::optional<std::string> ogrn;
    std::string legal_address;
    std::string actual_address;
    std::optional<std::string> website;
    std::string note;
    std::optional<std::int64_t> shop_id;

    static const json::FieldList<CompanyInput>& json_fields();
};

// ---- contacts -----------------------------------------------------------------------------

inline constexpr std::string_view kContactColumns =
    "id, record_uid, updated_utc, revision, device_id, deleted, full_name, position, phone, email, "
    "is_main, note, company_id, created_at, updated_at";

struct Contact {
    std::int64_t id = 0;
    std::string record_uid;
    std::string updated_utc;
    std::int64_t revision = 0;
    std::string device_id;
    bool deleted = false;
    std::string full_name;
    std::string position;
    std::string phone;
    std::optional<std::string> email;
    bool is_main = false;
    std::string note;
    std::int64_t company_id = 0;
    std::string created_at;
    std::string updated_at;

    static const json::FieldList<Contact>& json_fields();
    static Result<Contact> from_row(const db::Statement& st);
};

struct ContactInput {
    std::string full_name;
    std::string position;
    std::string phone;
    std::optional<std::string> email;
    bool is_main = false;
    std::string note;
    std::optional<std::int64_t> company_id;  // required by both writes

    static const json::FieldList<ContactInput>& json_fields();
};

// ---- attachments --------------------------------------------------------------------------

inline constexpr std::string_view kAttachmentColumns =
    "id, record_uid, entity_type, entity_id, file_name, stored_name, mime, size_bytes, kind, "
    "sync_enabled, created_at, updated_at";

struct Attachment {
    std::int64_t id = 0;
    std::string record_uid;
    std::string entity_type;
    std::int64_t entity_id = 0;
    std::string file_name;    // shown to the user
    std::string stored_name;  // the copy's name in its folder
    std::string mime;
    std::int64_t size_bytes = 0;
    std::string kind;
    bool sync_enabled = false;  // stored and shown only: no part sends attachments anywhere
    std::string created_at;
    std::string updated_at;

    static const json::FieldList<Attachment>& json_fields();
    static Result<Attachment> from_row(const db::Statement& st);
};

struct AttachmentInput {
    std::string entity_type;
    std::int64_t entity_id = 0;
    std::string source_path;
    std::string file_name;
    bool sync_enabled = false;

    static const json::FieldList<AttachmentInput>& json_fields();
};

struct AttachmentBytesInput {
    std::string entity_type;
    std::int64_t entity_id = 0;
    std::string file_name;
    std::string data_base64;
    bool sync_enabled = false;

    static const json::FieldList<AttachmentBytesInput>& json_fields();
};

// The reply of read_attachment.
struct AttachmentData {
    std::string data;  // standard Base64 with padding
    std::string mime;

    static const json::FieldList<AttachmentData>& json_fields();
};

// ---- query strings of the search routes ------------------------------------------------------

struct ClientPhoneQuery {
    std::optional<std::string> phone;

    static const api::QueryFieldList<ClientPhoneQuery>& query_fields();
};

struct ClientDuplicateQuery {
    std::optional<std::string> phone;
    std::optional<std::string> name;

    static const api::QueryFieldList<ClientDuplicateQuery>& query_fields();
};

struct CompanyDuplicateQuery {
    std::optional<std::string> name;
    std::optional<std::string> phone;
    std::optional<std::string> inn;

    static const api::QueryFieldList<CompanyDuplicateQuery>& query_fields();
};

}  // namespace tarvik::clients
