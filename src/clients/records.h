#pragma once
// The records of clients, companies, contacts and attachments, each declared once: the stored
// ones give their columns, row readers, INSERT and UPDATE (db/record.h) and their JSON; the
// inputs and query records give their readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.h"

namespace tarvik::clients {

// How a client or lead came to the business when nobody says otherwise.
inline constexpr std::string_view kDefaultSource = "direct";

// ---- clients ------------------------------------------------------------------------------

// A private person. The seventeen columns are the stored row; the viewer members describe the
// row for one viewer (filled from the access part) and are never written back.
struct Client : rec::Replica<> {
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
    std::optional<std::int64_t> created_by_id;  // the card's owner, given apart from the row's writes

    std::optional<std::string> owner_name;
    std::optional<bool> phone_hidden;
    std::optional<std::string> contact_access;
    std::optional<std::string> contact_request_status;
    std::optional<bool> can_decide_contact;
    std::optional<std::string> contact_source;
    std::optional<std::string> contact_expires_at;
    std::optional<std::int64_t> contact_session_id;

    static constexpr std::string_view kTable = "clients";
    static constexpr auto fields() {
        using R = Client;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("full_name", &R::full_name), field("phone", &R::phone), field("email", &R::email),
            field("delivery_address", &R::delivery_address), field("source", &R::source), field("note", &R::note),
            field("company_id", &R::company_id), field("shop_id", &R::shop_id),
            field("created_at", &R::created_at, Fixed), field("updated_at", &R::updated_at),
            field("created_by_id", &R::created_by_id, Fixed),
            field("owner_name", &R::owner_name, Viewer), field("phone_hidden", &R::phone_hidden, Viewer),
            field("contact_access", &R::contact_access, Viewer),
            field("contact_request_status", &R::contact_request_status, Viewer),
            field("can_decide_contact", &R::can_decide_contact, Viewer),
            field("contact_source", &R::contact_source, Viewer),
            field("contact_expires_at", &R::contact_expires_at, Viewer),
            field("contact_session_id", &R::contact_session_id, Viewer));
    }
};

struct ClientInput {
    std::string full_name;
    std::string phone;
    std::optional<std::string> email;
    std::string delivery_address;
    std::string source = std::string(kDefaultSource);
    std::string note;
    std::optional<std::int64_t> company_id;
    std::optional<std::int64_t> shop_id;  // required by both writes

    static constexpr auto fields() {
        using R = ClientInput;
        return rec::fields(rec::field("full_name", &R::full_name), rec::field("phone", &R::phone),
                           rec::field("email", &R::email), rec::field("delivery_address", &R::delivery_address),
                           rec::field("source", &R::source), rec::field("note", &R::note),
                           rec::field("company_id", &R::company_id), rec::field("shop_id", &R::shop_id));
    }
};

// ---- companies ----------------------------------------------------------------------------

// Only the identity and replication columns are read strictly; the others fall back.
struct Company : rec::Replica<> {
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

    static constexpr std::string_view kTable = "companies";
    static constexpr auto fields() {
        using R = Company;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("name", &R::name, Lenient), field("phone", &R::phone, Lenient), field("email", &R::email, Lenient),
            field("inn", &R::inn, Lenient), field("kpp", &R::kpp, Lenient), field("ogrn", &R::ogrn, Lenient),
            field("legal_address", &R::legal_address, Lenient), field("actual_address", &R::actual_address, Lenient),
            field("website", &R::website, Lenient), field("note", &R::note, Lenient),
            field("shop_id", &R::shop_id, Lenient), field("created_at", &R::created_at, Fixed | Lenient),
            field("updated_at", &R::updated_at, Lenient));
    }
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

    static constexpr auto fields() {
        using R = CompanyInput;
        return rec::fields(rec::field("name", &R::name), rec::field("phone", &R::phone),
                           rec::field("email", &R::email), rec::field("inn", &R::inn), rec::field("kpp", &R::kpp),
                           rec::field("ogrn", &R::ogrn), rec::field("legal_address", &R::legal_address),
                           rec::field("actual_address", &R::actual_address), rec::field("website", &R::website),
                           rec::field("note", &R::note), rec::field("shop_id", &R::shop_id));
    }
};

// ---- contacts -----------------------------------------------------------------------------

// Read like a company: strictly only the identity and replication columns.
struct Contact : rec::Replica<> {
    std::string full_name;
    std::string position;
    std::string phone;
    std::optional<std::string> email;
    bool is_main = false;
    std::string note;
    std::int64_t company_id = 0;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "contacts";
    static constexpr auto fields() {
        using R = Contact;
        using namespace rec;
        return rec::fields(
            rec::replicated<R>(),
            field("full_name", &R::full_name, Lenient), field("position", &R::position, Lenient),
            field("phone", &R::phone, Lenient), field("email", &R::email, Lenient),
            field("is_main", &R::is_main, Lenient), field("note", &R::note, Lenient),
            field("company_id", &R::company_id, Lenient), field("created_at", &R::created_at, Fixed | Lenient),
            field("updated_at", &R::updated_at, Lenient));
    }
};

struct ContactInput {
    std::string full_name;
    std::string position;
    std::string phone;
    std::optional<std::string> email;
    bool is_main = false;
    std::string note;
    std::optional<std::int64_t> company_id;  // required by both writes

    static constexpr auto fields() {
        using R = ContactInput;
        return rec::fields(rec::field("full_name", &R::full_name), rec::field("position", &R::position),
                           rec::field("phone", &R::phone), rec::field("email", &R::email),
                           rec::field("is_main", &R::is_main), rec::field("note", &R::note),
                           rec::field("company_id", &R::company_id));
    }
};

// ---- attachments --------------------------------------------------------------------------

// Everything but the sync flag is fixed when the copy is made.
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

    static constexpr std::string_view kTable = "attachments";
    static constexpr auto fields() {
        using R = Attachment;
        using namespace rec;
        return rec::fields(
            field("id", &R::id, Key), field("record_uid", &R::record_uid, Fixed),
            field("entity_type", &R::entity_type, Fixed), field("entity_id", &R::entity_id, Fixed),
            field("file_name", &R::file_name, Fixed | Lenient), field("stored_name", &R::stored_name, Fixed),
            field("mime", &R::mime, Fixed | Lenient), field("size_bytes", &R::size_bytes, Fixed | Lenient),
            field("kind", &R::kind, Fixed | Lenient), field("sync_enabled", &R::sync_enabled),
            field("created_at", &R::created_at, Fixed | Lenient), field("updated_at", &R::updated_at, Lenient));
    }
};

// The path road: a file the user chose in the window's own file dialog, named by the one-time
// handle the window gave the page. A path the page names itself is refused.
struct AttachmentInput {
    std::string entity_type;
    std::int64_t entity_id = 0;
    std::string file_handle;
    std::string file_name;
    bool sync_enabled = false;
    std::string source_path;  // read only to be refused

    static constexpr auto fields() {
        using R = AttachmentInput;
        return rec::fields(rec::field("entity_type", &R::entity_type, rec::Required),
                           rec::field("entity_id", &R::entity_id, rec::Required),
                           rec::field("file_handle", &R::file_handle), rec::field("file_name", &R::file_name),
                           rec::field("sync_enabled", &R::sync_enabled), rec::field("source_path", &R::source_path));
    }
};

// What the window's dialog hands the page: the handle and what it may show.
struct ChosenFile {
    std::string handle;
    std::string file_name;
    std::int64_t size_bytes = 0;

    static constexpr auto fields() {
        using R = ChosenFile;
        return rec::fields(rec::field("handle", &R::handle), rec::field("file_name", &R::file_name),
                           rec::field("size_bytes", &R::size_bytes));
    }
};

struct AttachmentBytesInput {
    std::string entity_type;
    std::int64_t entity_id = 0;
    std::string file_name;
    std::string data_base64;
    bool sync_enabled = false;

    static constexpr auto fields() {
        using R = AttachmentBytesInput;
        return rec::fields(rec::field("entity_type", &R::entity_type, rec::Required),
                           rec::field("entity_id", &R::entity_id, rec::Required),
                           rec::field("file_name", &R::file_name, rec::Required),
                           rec::field("data_base64", &R::data_base64, rec::Required | rec::BulkText),
                           rec::field("sync_enabled", &R::sync_enabled));
    }
};

// The reply of read_attachment.
struct AttachmentData {
    std::string data;  // standard Base64 with padding
    std::string mime;

    static constexpr auto fields() {
        return rec::fields(rec::field("data", &AttachmentData::data), rec::field("mime", &AttachmentData::mime));
    }
};

// ---- query records ------------------------------------------------------------------------------
// Read from a route's query string by these names, or from a command's keys in camelCase.

// The list filters; each list uses one member, but a route still refuses a bad other one.
struct ListFilter {
    std::optional<std::int64_t> shop_id;
    std::optional<std::int64_t> company_id;

    static constexpr auto fields() {
        return rec::fields(rec::field("shop_id", &ListFilter::shop_id),
                           rec::field("company_id", &ListFilter::company_id));
    }
};

// The first rows of the clients list in the order the view shows them (names as the
// interface sorts them), with how many clients the whole list holds; the view paints these
// while the whole list is still on its way.
struct ClientsHead {
    std::int64_t total = 0;
    std::vector<Client> rows;

    static constexpr auto fields() {
        return rec::fields(rec::field("total", &ClientsHead::total), rec::field("rows", &ClientsHead::rows));
    }
};

// `count`: how many first rows (1 to kMaxHeadRows; left out, kHeadRows).
struct ClientsHeadQuery {
    std::optional<std::int64_t> shop_id;
    std::optional<std::int64_t> count;

    static constexpr std::int64_t kHeadRows = 200;
    static constexpr std::int64_t kMaxHeadRows = 1000;
    static constexpr auto fields() {
        return rec::fields(rec::field("shop_id", &ClientsHeadQuery::shop_id),
                           rec::field("count", &ClientsHeadQuery::count));
    }
};

struct ClientDuplicateQuery {
    std::optional<std::string> phone;
    std::optional<std::string> name;

    static constexpr auto fields() {
        return rec::fields(rec::field("phone", &ClientDuplicateQuery::phone),
                           rec::field("name", &ClientDuplicateQuery::name));
    }
};

struct CompanyDuplicateQuery {
    std::optional<std::string> name;
    std::optional<std::string> phone;
    std::optional<std::string> inn;

    static constexpr auto fields() {
        return rec::fields(rec::field("name", &CompanyDuplicateQuery::name),
                           rec::field("phone", &CompanyDuplicateQuery::phone),
                           rec::field("inn", &CompanyDuplicateQuery::inn));
    }
};

}  // namespace tarvik::clients
