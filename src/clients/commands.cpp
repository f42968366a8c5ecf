// Command handlers: read the arguments, lock the database, read the desktop user under it,
// guard where a codename applies, run the store operation, reply.
#include "clients/commands.h"

#include <fmt/format.h>

#include "api/router.h"
#include "clients/attachments.h"
#include "clients/search.h"
#include "clients/service.h"
#include "clients/store.h"
#include "db/stamping.h"
#include "platform/opener.h"
#include "users/permissions.h"
#include "users/session.h"

namespace tarvik::clients {

namespace {

using json::Json;
using ops::Args;
using shell::CallInfo;
using users::current_session_user;
using users::require_permission;

// Turns the out-parameter form of json::write_value into an expression, so a handler can return a
// list result in one line. The company, contact and attachment lists pass through here; single
// records use json::write_record, and clients use their own serializer.
template <class T>
Json to_json(const T& v) {
    Json out;
    json::write_value(out, v);
    return out;
}

// Company and contact inputs may also come as an array in field order.
template <json::Record R>
Result<R> input_record(const Args& a, std::string_view key) {
    // The raw value is taken first because the record-or-sequence reader works on Json, not on
    // Args. An error from either step ends the call here.
    Json v = TRY(a.value(key));
    auto r = api::read_record_or_sequence<R>(v);
    // The reader knows nothing of the argument it was given, so its error is wrapped with the key,
    // and the caller can tell which argument had the wrong shape.
    if (!r) return std::unexpected(a.type_error(key, r.error()));
    // Dereferencing r gives an lvalue, so without the move the whole record would be copied into
    // the returned Result.
    return std::move(*r);
}

// ---- clients --------------------------------------------------------------------------------

Result<Json> list_clients(AppState& s, const Args& a, const CallInfo&) {
    // Arguments are read before lock_db, so a malformed call is refused without waiting for the
    // database. An absent shopId is no error: it reaches list_clients_for as an empty optional.
    auto shop_id = TRY(a.opt_integer("shopId"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    return Client::serialize(TRY(list_clients_for(*db, user, shop_id)));
}

Result<Json> create_client(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(a.record<ClientInput>("input"));
    auto db = lock_db(s);
    std::string device = config_device_id(s);
    // The signed-in creator owns the card, which is what lets them see its phone later.
    auto user = TRY(current_session_user(s, *db));
    // The signed-in user is passed twice, where update_client passes it once: a new card needs an
    // owner as well as the user on whose behalf the call is made.
    return TRY(create_client_for(*db, device, input, user, user)).serialize();
}

// The id travels as its own argument beside the input, and both must be read successfully before
// the lock is taken. The reply is the client as update_client_for returns it, not an echo of the
// input.
Result<Json> update_client(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto input = TRY(a.record<ClientInput>("input"));
    auto db = lock_db(s);
    std::string device = config_device_id(s);
    auto user = TRY(current_session_user(s, *db));
    return TRY(update_client_for(*db, device, id, input, user)).serialize();
}

Result<Json> delete_client(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto db = lock_db(s);
    // The table is named by text, so the compiler cannot catch a misspelling or an id that was
    // meant for another table.
    TRY(db::soft_delete(*db, "clients", id, config_device_id(s)));
    // JSON null is the success reply of a command that has nothing to return; a failure travels in
    // the error side of the Result, so the two cannot be confused.
    return Json(nullptr);
}

Result<Json> search_clients_by_phone(AppState& s, const Args& a, const CallInfo&) {
    // The phone is required here, unlike in find_client_duplicates: a call without it fails at
    // this line and never reaches the query.
    auto phone = TRY(a.text("phone"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    return Client::serialize(TRY(query_clients_by_phone(*db, user, phone)));
}

// Either phone or name may be left out, and an absent one is handed on as an empty optional. The
// handler does not insist on at least one of them; what a call with neither finds is up to
// query_client_duplicates.
Result<Json> find_client_duplicates(AppState& s, const Args& a, const CallInfo&) {
    auto phone = TRY(a.opt_text("phone"));
    auto name = TRY(a.opt_text("name"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    return Client::serialize(TRY(query_client_duplicates(*db, user, phone, name)));
}

// ---- companies ------------------------------------------------------------------------------

constexpr std::string_view kCompanyView = "company:view";
// The codenames of this group are written again as literals in operations.cpp. Changing one here
// alone would make the two sets of handlers ask for different rights.
constexpr std::string_view kCompanyCreate = "company:create";
constexpr std::string_view kCompanyEdit = "company:edit";
constexpr std::string_view kCompanyDelete = "company:delete";
// The duplicate search asks for this codename of its own and not for company:view, although it too
// returns company records.
constexpr std::string_view kCompanyDuplicates = "company:search_duplicates";

// The order of steps is forced: the session user is read through the locked database, the
// permission check needs that user, and the query must not run before the check has passed. All
// three use the same guard, so the lock is not given up between the check and the work.
Result<Json> list_companies(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kCompanyView));
    return to_json(TRY(query_companies(*db)));
}

Result<Json> create_company(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(input_record<CompanyInput>(a, "input"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kCompanyCreate));
    // The TRY inside the call returns a failed insert as the handler's error, so write_record sees
    // only a company that insert_company returned.
    return json::write_record(TRY(insert_company(*db, config_device_id(s), input)));
}

Result<Json> update_company(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto input = TRY(input_record<CompanyInput>(a, "input"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kCompanyEdit));
    return json::write_record(TRY(save_company(*db, config_device_id(s), id, input)));
}

Result<Json> delete_company(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    // The check stands before the soft delete, so a refused user leaves the row untouched.
    TRY(require_permission(*db, user, kCompanyDelete));
    TRY(db::soft_delete(*db, "companies", id, config_device_id(s)));
    return Json(nullptr);
}

// All three criteria are optional and are passed on separately, in the order name, phone, inn.
// They look alike to the compiler, so swapping two of them would still build and would compare the
// wrong fields.
Result<Json> find_company_duplicates(AppState& s, const Args& a, const CallInfo&) {
    auto name = TRY(a.opt_text("name"));
    auto phone = TRY(a.opt_text("phone"));
    auto inn = TRY(a.opt_text("inn"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kCompanyDuplicates));
    return to_json(TRY(query_company_duplicates(*db, name, phone, inn)));
}

// ---- own organisation -------------------------------------------------------------------------

Result<Json> get_org_company(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    auto id = TRY(read_org_company_id(*db));
    // Having no own organisation is a normal state, answered with null and not with an error.
    if (!id) return Json(nullptr);
    auto company = TRY(fetch_company(*db, *id));
    // A stored id may name a company that fetch_company does not find. With 7 stored and no
    // company found for it, the reply is null, the same as when nothing was ever chosen.
    return company ? json::write_record(*company) : Json(nullptr);
}

Result<Json> set_org_company(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("companyId"));
    auto db = lock_db(s);
    // The company is fetched before the setting is written, so an unknown id cannot replace the
    // current choice. With companyId 42 and no such company, the call ends in a not-found error
    // naming 42 and save_org_company_id is not reached.
    auto company = TRY(fetch_company(*db, id));
    if (!company) return std::unexpected(not_found(fmt::format("компания не найдена: {}", id)));
    TRY(save_org_company_id(*db, id));
    // The reply is the record fetched for the check; saving the setting does not require a second
    // read.
    return json::write_record(*company);
}

Result<Json> clear_org_company(AppState& s, const Args&, const CallInfo&) {
    auto db = lock_db(s);
    // An empty optional takes the place of an id and stands for no organisation; the company
    // record itself is not touched.
    TRY(save_org_company_id(*db, std::nullopt));
    return Json(nullptr);
}

// ---- contacts -------------------------------------------------------------------------------

constexpr std::string_view kContactView = "contact:view";
constexpr std::string_view kContactCreate = "contact:create";
constexpr std::string_view kContactEdit = "contact:edit";
constexpr std::string_view kContactDelete = "contact:delete";

Result<Json> list_contacts(AppState& s, const Args& a, const CallInfo&) {
    // Without companyId the filter is an empty optional, which is different from passing 0: that
    // would be a real id to look for.
    auto company_id = TRY(a.opt_integer("companyId"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kContactView));
    return to_json(TRY(query_contacts(*db, company_id)));
}

Result<Json> create_contact(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(input_record<ContactInput>(a, "input"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kContactCreate));
    return json::write_record(TRY(insert_contact(*db, config_device_id(s), input)));
}

Result<Json> update_contact(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto input = TRY(input_record<ContactInput>(a, "input"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kContactEdit));
    // The id and the input were read before the lock, and the right was checked under it, so by
    // this point only save_contact itself can still refuse the change.
    return json::write_record(TRY(save_contact(*db, config_device_id(s), id, input)));
}

Result<Json> delete_contact(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto db = lock_db(s);
    auto user = TRY(current_session_user(s, *db));
    TRY(require_permission(*db, user, kContactDelete));
    TRY(db::soft_delete(*db, "contacts", id, config_device_id(s)));
    return Json(nullptr);
}

// ---- attachments ----------------------------------------------------------------------------

Result<Json> add_attachment_command(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(a.record<AttachmentInput>("input"));
    auto data_dir = TRY(resolve_data_dir(s));
    // The copy is made before the database is locked; only the row is written under it.
    auto staged = TRY(stage_attachment(data_dir, input));
    auto db = lock_db(s);
    return json::write_record(TRY(insert_attachment(*db, staged)));
}

Result<Json> add_attachment_bytes_command(AppState& s, const Args& a, const CallInfo&) {
    auto input = TRY(a.record<AttachmentBytesInput>("input"));
    auto data_dir = TRY(resolve_data_dir(s));
    // From here staged owns a file on disk. If the insert fails, or anything else returns early,
    // its OwnedFile removes the copy on destruction.
    auto staged = TRY(stage_attachment_bytes(data_dir, input));
    // The guard is declared after staged and so is destroyed before it: on a failed insert the
    // database is released first, and only then is the leftover copy removed from disk.
    auto db = lock_db(s);
    return json::write_record(TRY(insert_attachment(*db, staged)));
}

Result<Json> list_attachments_command(AppState& s, const Args& a, const CallInfo&) {
    auto entity_type = TRY(a.text("entityType"));
    // The id alone does not identify the owner: client 5 and lead 5 can both exist, so type and id
    // must be passed together.
    auto entity_id = TRY(a.integer("entityId"));
    auto db = lock_db(s);
    return to_json(TRY(list_attachments(*db, entity_type, entity_id)));
}

Result<Json> delete_attachment_command(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    // The folder is resolved before anything is deleted. If it cannot be determined, the call
    // stops while both the row and its copy are still in place.
    auto data_dir = TRY(resolve_data_dir(s));
    auto db = lock_db(s);
    TRY(delete_attachment(*db, data_dir, id));
    return Json(nullptr);
}

Result<Json> set_attachment_sync_command(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    // The new state is given explicitly and not toggled, so repeating the same call leaves the
    // same value.
    auto enabled = TRY(a.flag("enabled"));
    auto db = lock_db(s);
    return json::write_record(TRY(set_attachment_sync(*db, id, enabled)));
}

Result<Json> read_attachment_command(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto data_dir = TRY(resolve_data_dir(s));
    auto db = lock_db(s);
    return json::write_record(TRY(read_attachment(*db, data_dir, id)));
}

Result<Json> open_attachment_command(AppState& s, const Args& a, const CallInfo&) {
    auto id = TRY(a.integer("id"));
    auto data_dir = TRY(resolve_data_dir(s));
    // Declared outside the block so that it outlives the database guard; the path is all that is
    // carried out of the locked part.
    std::filesystem::path path;
    {
        // The inner braces exist to end this guard before the file is opened. Widening the block
        // would keep the database locked while the system's handler starts.
        auto db = lock_db(s);
        path = TRY(attachment_copy_path(*db, data_dir, id));
    }
    // The system's handler starts a program: never with the database held.
    if (auto opened = platform::open_path(path); !opened)
        return std::unexpected(validation_error(fmt::format("не удалось открыть файл: {}", opened.error().message)));
    // Reached only when open_path reported success; its failure has already been returned as a
    // validation error carrying the platform's message.
    return Json(nullptr);
}

}  // namespace

// The handlers sit in an unnamed namespace, so this table is their only way out of the file: one
// that is not added here cannot be called. The texts are the names callers use, and changing one
// breaks them without any compile error.
void register_clients_commands(shell::CommandRegistry& r) {
    r.add("list_clients", list_clients);
    r.add("create_client", create_client);
    r.add("update_client", update_client);
    r.add("delete_client", delete_client);
    r.add("find_client_duplicates", find_client_duplicates);
    r.add("search_clients_by_phone", search_clients_by_phone);
    r.add("list_companies", list_companies);
    r.add("create_company", create_company);
    r.add("update_company", update_company);
    r.add("delete_company", delete_company);
    r.add("find_company_duplicates", find_company_duplicates);
    r.add("list_contacts", list_contacts);
    r.add("create_contact", create_contact);
    r.add("update_contact", update_contact);
    r.add("delete_contact", delete_contact);
    r.add("get_org_company", get_org_company);
    r.add("set_org_company", set_org_company);
    r.add("clear_org_company", clear_org_company);
    // The attachment handlers carry a suffix that the command names lack. It keeps them apart from
    // the functions in attachments.h, such as list_attachments and delete_attachment, which they
    // call from the same enclosing namespace.
    r.add("add_attachment", add_attachment_command);
    r.add("add_attachment_bytes", add_attachment_bytes_command);
    r.add("list_attachments", list_attachments_command);
    r.add("delete_attachment", delete_attachment_command);
    r.add("set_attachment_sync", set_attachment_sync_command);
    r.add("read_attachment", read_attachment_command);
    r.add("open_attachment", open_attachment_command);
}

}  // namespace tarvik::clients
