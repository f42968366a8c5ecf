/*
 * Maps the client, company, contact and attachment records between database rows, C++ structs and
 * JSON. Each from_row fills a struct from a statement by column position, while the field lists
 * pair JSON names with members for stored records and inputs alike. Rows of replicated records
 * open with a shared head read by db::read_replicated_head, so their own columns begin at index 6;
 * attachments have no such head and begin at 0. A SELECT that feeds a reader must therefore keep
 * that reader's column order. Clients also have their own serialize, which walks their field list
 * by index.
 */
#include "clients/records.h"

#include "clients/rows.h"
#include "db/replicated.h"

namespace tarvik::clients {

using json::field;
using json::FieldList;
using json::Json;
using json::Presence;

// ---- clients ------------------------------------------------------------------------------

const FieldList<Client>& Client::fields() {
    // Order matters here: the replicated head and the stored fields come first, the viewer fields
    // from owner_name on come last, because serialize() tells the two groups apart by index alone.
    // A new stored field belongs before owner_name, together with a change to kRowFieldCount and
    // from_row. The list is built on the first call and shared afterwards, so the returned
    // reference stays valid.
    static const FieldList<Client> list = db::replicated_then<Client>({
        field("full_name", &Client::full_name),
        field("phone", &Client::phone),
        field("email", &Client::email),
        field("delivery_address", &Client::delivery_address),
        field("source", &Client::source),
        field("note", &Client::note),
        field("company_id", &Client::company_id),
        field("shop_id", &Client::shop_id),
        field("created_at", &Client::created_at),
        field("updated_at", &Client::updated_at),
        field("created_by_id", &Client::created_by_id),
        field("owner_name", &Client::owner_name),
        field("phone_hidden", &Client::phone_hidden),
        field("contact_access", &Client::contact_access),
        field("contact_request_status", &Client::contact_request_status),
        field("can_decide_contact", &Client::can_decide_contact),
        field("contact_source", &Client::contact_source),
        field("contact_expires_at", &Client::contact_expires_at),
        field("contact_session_id", &Client::contact_session_id),
    });
    return list;
}

// Strict reader: the columns are read through TRY, so the first one that fails ends the call with
// its error and no half-filled client is returned.
Result<Client> Client::from_row(const db::Statement& st) {
    Client c;
    TRY(db::read_replicated_head(st, c));
    // The head takes columns 0 to 5, so full_name is column 6. The eleven client columns then run
    // to created_by_id at 16, which makes 17 in all.
    c.full_name = TRY(rows::text(st, 6));
    c.phone = TRY(rows::text(st, 7));
    c.email = TRY(rows::opt_text(st, 8));
    c.delivery_address = TRY(rows::text(st, 9));
    c.source = TRY(rows::text(st, 10));
    c.note = TRY(rows::text(st, 11));
    // The opt_ readers go with the std::optional members, so a client without a company stays
    // unset here, while shop_id on the next line has to read as a number.
    c.company_id = TRY(rows::opt_integer(st, 12));
    c.shop_id = TRY(rows::integer(st, 13));
    c.created_at = TRY(rows::text(st, 14));
    c.updated_at = TRY(rows::text(st, 15));
    c.created_by_id = TRY(rows::opt_integer(st, 16));
    // The viewer members are still unset at this point; whoever shows the client to a user has to
    // fill them before serialize() if they are to appear.
    return c;
}

// Writes the fields by walking fields() in order, with one rule for each group: a stored field is
// always present, as null when unset, and a viewer field appears only when it has a value. A
// client with neither email nor owner_name thus gives "email": null and no owner_name key.
Json Client::serialize() const {
    Json out = Json::object();
    const auto& list = fields();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A fresh value on each pass, since the previous one was moved into the object.
        Json v;
        list[i].write(*this, v);
        // An unset viewer field is left out rather than written as null.
        if (i >= kRowFieldCount && v.is_null()) continue;
        out[list[i].name] = std::move(v);
    }
    return out;
}

Json Client::serialize(const std::vector<Client>& list) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    Json out = Json::array();
    for (const auto& c : list) out.push_back(c.serialize());
    return out;
}

// Nothing is marked Required, not even shop_id: it is optional in the struct so that a write can
// tell a missing shop from a given one and answer for itself. The source member starts as
// kDefaultSource.
const FieldList<ClientInput>& ClientInput::json_fields() {
    static const FieldList<ClientInput> list = {
        field("full_name", &ClientInput::full_name),   field("phone", &ClientInput::phone),
        field("email", &ClientInput::email),           field("delivery_address", &ClientInput::delivery_address),
        field("source", &ClientInput::source),         field("note", &ClientInput::note),
        field("company_id", &ClientInput::company_id), field("shop_id", &ClientInput::shop_id),
    };
    return list;
}

// ---- companies ----------------------------------------------------------------------------

const FieldList<Company>& Company::json_fields() {
    static const FieldList<Company> list = db::replicated_then<Company>({
        field("name", &Company::name),
        field("phone", &Company::phone),
        field("email", &Company::email),
        field("inn", &Company::inn),
        field("kpp", &Company::kpp),
        field("ogrn", &Company::ogrn),
        field("legal_address", &Company::legal_address),
        field("actual_address", &Company::actual_address),
        field("website", &Company::website),
        field("note", &Company::note),
        field("shop_id", &Company::shop_id),
        field("created_at", &Company::created_at),
        field("updated_at", &Company::updated_at),
    });
    return list;
}

// Lenient reader: only the head can fail it. The company's own columns fall back to an empty text
// or an unset optional, so one odd value does not cost the caller the whole company.
Result<Company> Company::from_row(const db::Statement& st) {
    Company c;
    TRY(db::read_replicated_head(st, c));
    // The helper follows the member's type: _or_empty for a plain string, _or_none for an
    // optional. Own columns run from 6 to 18, in the order of json_fields() after the head.
    c.name = rows::text_or_empty(st, 6);
    c.phone = rows::text_or_none(st, 7);
    c.email = rows::text_or_none(st, 8);
    c.inn = rows::text_or_none(st, 9);
    c.kpp = rows::text_or_none(st, 10);
    c.ogrn = rows::text_or_none(st, 11);
    c.legal_address = rows::text_or_empty(st, 12);
    c.actual_address = rows::text_or_empty(st, 13);
    c.website = rows::text_or_none(st, 14);
    c.note = rows::text_or_empty(st, 15);
    c.shop_id = rows::integer_or_none(st, 16);
    c.created_at = rows::text_or_empty(st, 17);
    c.updated_at = rows::text_or_empty(st, 18);
    return c;
}

const FieldList<CompanyInput>& CompanyInput::json_fields() {
    static const FieldList<CompanyInput> list = {
        field("name", &CompanyInput::name),
        field("phone", &CompanyInput::phone),
        field("email", &CompanyInput::email),
        field("inn", &CompanyInput::inn),
        field("kpp", &CompanyInput::kpp),
        field("ogrn", &CompanyInput::ogrn),
        field("legal_address", &CompanyInput::legal_address),
        field("actual_address", &CompanyInput::actual_address),
        field("website", &CompanyInput::website),
        field("note", &CompanyInput::note),
        field("shop_id", &CompanyInput::shop_id),
    };
    return list;
}

// ---- contacts -----------------------------------------------------------------------------

const FieldList<Contact>& Contact::json_fields() {
    static const FieldList<Contact> list = db::replicated_then<Contact>({
        field("full_name", &Contact::full_name),
        field("position", &Contact::position),
        field("phone", &Contact::phone),
        field("email", &Contact::email),
        field("is_main", &Contact::is_main),
        field("note", &Contact::note),
        field("company_id", &Contact::company_id),
        field("created_at", &Contact::created_at),
        field("updated_at", &Contact::updated_at),
    });
    return list;
}

// Lenient like the company reader: past the head, no column can turn the row into an error.
Result<Contact> Contact::from_row(const db::Statement& st) {
    Contact c;
    TRY(db::read_replicated_head(st, c));
    c.full_name = rows::text_or_empty(st, 6);
    c.position = rows::text_or_empty(st, 7);
    c.phone = rows::text_or_empty(st, 8);
    c.email = rows::text_or_none(st, 9);
    c.is_main = rows::flag(st, 10);
    c.note = rows::text_or_empty(st, 11);
    // company_id is a plain integer in Contact, so a missing value becomes 0 and is also shown as
    // 0 in JSON. Treat 0 as "no company read", not as an id.
    c.company_id = rows::integer_or_none(st, 12).value_or(0);
    c.created_at = rows::text_or_empty(st, 13);
    c.updated_at = rows::text_or_empty(st, 14);
    return c;
}

const FieldList<ContactInput>& ContactInput::json_fields() {
    static const FieldList<ContactInput> list = {
        field("full_name", &ContactInput::full_name),   field("position", &ContactInput::position),
        field("phone", &ContactInput::phone),           field("email", &ContactInput::email),
        field("is_main", &ContactInput::is_main),       field("note", &ContactInput::note),
        field("company_id", &ContactInput::company_id),
    };
    return list;
}

// ---- attachments --------------------------------------------------------------------------

const FieldList<Attachment>& Attachment::json_fields() {
    // Built without replicated_then, since an attachment carries no replication head; id and
    // record_uid are therefore listed by hand.
    static const FieldList<Attachment> list = {
        field("id", &Attachment::id),
        field("record_uid", &Attachment::record_uid),
        field("entity_type", &Attachment::entity_type),
        field("entity_id", &Attachment::entity_id),
        field("file_name", &Attachment::file_name),
        field("stored_name", &Attachment::stored_name),
        field("mime", &Attachment::mime),
        field("size_bytes", &Attachment::size_bytes),
        field("kind", &Attachment::kind),
        field("sync_enabled", &Attachment::sync_enabled),
        field("created_at", &Attachment::created_at),
        field("updated_at", &Attachment::updated_at),
    };
    return list;
}

// Mixed reader counting from column 0. The columns that identify the attachment, its owner entity
// and its stored copy are strict, as the file could not be found or placed without them; the
// descriptive ones fall back.
Result<Attachment> Attachment::from_row(const db::Statement& st) {
    Attachment a;
    a.id = TRY(rows::integer(st, 0));
    a.record_uid = TRY(rows::text(st, 1));
    a.entity_type = TRY(rows::text(st, 2));
    a.entity_id = TRY(rows::integer(st, 3));
    a.file_name = rows::text_or_empty(st, 4);
    a.stored_name = TRY(rows::text(st, 5));
    a.mime = rows::text_or_empty(st, 6);
    // A size that cannot be read becomes 0, so 0 does not prove that the file is empty.
    a.size_bytes = rows::integer_or_none(st, 7).value_or(0);
    a.kind = rows::text_or_empty(st, 8);
    a.sync_enabled = rows::flag(st, 9);
    a.created_at = rows::text_or_empty(st, 10);
    a.updated_at = rows::text_or_empty(st, 11);
    return a;
}

const FieldList<AttachmentInput>& AttachmentInput::json_fields() {
    // The entity is Required because an attachment has to belong to some record. sync_enabled may
    // be left out and then stays false, its starting value.
    static const FieldList<AttachmentInput> list = {
        field("entity_type", &AttachmentInput::entity_type, Presence::Required),
        field("entity_id", &AttachmentInput::entity_id, Presence::Required),
        field("source_path", &AttachmentInput::source_path, Presence::Required),
        field("file_name", &AttachmentInput::file_name),
        field("sync_enabled", &AttachmentInput::sync_enabled),
    };
    return list;
}

// Input for content sent inside the request itself. Raw bytes bring no name with them, so
// file_name is Required here along with the entity and the Base64 text.
const FieldList<AttachmentBytesInput>& AttachmentBytesInput::json_fields() {
    static const FieldList<AttachmentBytesInput> list = {
        field("entity_type", &AttachmentBytesInput::entity_type, Presence::Required),
        field("entity_id", &AttachmentBytesInput::entity_id, Presence::Required),
        field("file_name", &AttachmentBytesInput::file_name, Presence::Required),
        field("data_base64", &AttachmentBytesInput::data_base64, Presence::Required),
        field("sync_enabled", &AttachmentBytesInput::sync_enabled),
    };
    return list;
}

const FieldList<AttachmentData>& AttachmentData::json_fields() {
    static const FieldList<AttachmentData> list = {
        field("data", &AttachmentData::data),
        field("mime", &AttachmentData::mime),
    };
    return list;
}

}  // namespace tarvik::clients
