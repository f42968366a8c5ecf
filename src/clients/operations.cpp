// Every command and route of clients, companies, the own organisation, contacts, the searches
// and attachments. The guard has already checked the acting user and the codename; lists and
// searches run on a reader connection. Clients have no codename of their own: what a caller
// sees of a phone is the access part's answer.
#include "clients/operations.h"

#include <fmt/format.h>

#include "clients/attachments.h"
#include "clients/search.h"
#include "clients/service.h"
#include "clients/store.h"
#include "db/stamping.h"
#include "ops/operation.h"
#include "platform/opener.h"
#include "state/chosen_files.h"
#include "users/permissions.h"

namespace tarvik::clients {

namespace {

using ops::Ctx;
using ops::Route;

// The own organisation is a setting of the installation.
constexpr std::string_view kSettings = "admin:settings";

void register_client_operations(ops::Registry& r) {
    r.add({.name = "list_clients", .route = Route{"GET", "/api/clients"}, .access = ops::ReadOnly},
          [](Ctx& c, const ListFilter& f) { return list_clients_for(c.db(), c.user, f.shop_id); },
          ops::query<ListFilter>());
    // The view paints these first and fills in the whole list when it has come.
    r.add({.name = "list_clients_first", .route = Route{"GET", "/api/clients/first"}, .access = ops::ReadOnly},
          [](Ctx& c, const ClientsHeadQuery& q) -> Result<ClientsHead> {
              const auto count = q.count.value_or(ClientsHeadQuery::kHeadRows);
              if (count < 1 || count > ClientsHeadQuery::kMaxHeadRows)
                  return std::unexpected(validation_error(
                      fmt::format("число первых строк должно быть от 1 до {}", ClientsHeadQuery::kMaxHeadRows)));
              return first_clients_for(c.db(), c.user, q.shop_id, count);
          },
          ops::query<ClientsHeadQuery>());
    r.add({.name = "create_client", .codename = "client:create", .route = Route{"POST", "/api/clients", 201}},
          [](Ctx& c, const ClientInput& in) {
              // The creator (the signed-in user, or the token's) owns the card, which is what lets
              // them see its phone later.
              return create_client_for(c.db(), c.device_id(), in, c.user, c.user);
          },
          ops::body<ClientInput>());
    r.add({.name = "update_client", .codename = "client:edit", .route = Route{"PUT", "/api/clients/:id"}},
          [](Ctx& c, std::int64_t id, const ClientInput& in) {
              return update_client_for(c.db(), c.device_id(), id, in, c.user);
          },
          ops::path_id(), ops::body<ClientInput>());
    r.add({.name = "delete_client", .codename = "client:delete", .route = Route{"DELETE", "/api/clients/:id"}},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Client>(c.db(), id, c.device_id()); },
          ops::path_id());
    r.add({.name = "find_client_duplicates",
           .route = Route{"GET", "/api/clients/duplicates", 200, true},
           .access = ops::ReadOnly},
          [](Ctx& c, const ClientDuplicateQuery& q) {
              return query_client_duplicates(c.db(), c.user, q.phone, q.name);
          },
          ops::query<ClientDuplicateQuery>());
    // The command needs the phone; the route takes a missing one as no digits.
    r.add({.name = "search_clients_by_phone",
           .route = Route{"GET", "/api/clients/search", 200, true},
           .access = ops::ReadOnly},
          [](Ctx& c, const std::string& phone) { return query_clients_by_phone(c.db(), c.user, phone); },
          ops::arg<std::string>("phone", "phone"));
}

void register_company_operations(ops::Registry& r) {
    r.add({.name = "list_companies",
           .codename = "company:view",
           .route = Route{"GET", "/api/companies"},
           .access = ops::ReadOnly},
          [](Ctx& c) { return query_companies(c.db()); });
    r.add({.name = "create_company", .codename = "company:create", .route = Route{"POST", "/api/companies", 201}},
          [](Ctx& c, const CompanyInput& in) { return insert_company(c.db(), c.device_id(), in); },
          ops::body<CompanyInput>());
    r.add({.name = "update_company", .codename = "company:edit", .route = Route{"PUT", "/api/companies/:id"}},
          [](Ctx& c, std::int64_t id, const CompanyInput& in) { return save_company(c.db(), c.device_id(), id, in); },
          ops::path_id(), ops::body<CompanyInput>());
    r.add({.name = "delete_company", .codename = "company:delete", .route = Route{"DELETE", "/api/companies/:id"}},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Company>(c.db(), id, c.device_id()); },
          ops::path_id());
    r.add({.name = "find_company_duplicates",
           .codename = "company:search_duplicates",
           .route = Route{"GET", "/api/companies/duplicates", 200, true},
           .access = ops::ReadOnly},
          [](Ctx& c, const CompanyDuplicateQuery& q) {
              return query_company_duplicates(c.db(), q.name, q.phone, q.inn);
          },
          ops::query<CompanyDuplicateQuery>());

    r.add({.name = "get_org_company", .access = ops::ReadOnly}, [](Ctx& c) -> Result<std::optional<Company>> {
        auto id = TRY(read_org_company_id(c.db()));
        if (!id) return std::optional<Company>{};
        return fetch_company(c.db(), *id);
    });
    r.add(
        {.name = "set_org_company", .codename = kSettings},
        [](Ctx& c, std::int64_t id) -> Result<Company> {
            auto company = TRY(fetch_company(c.db(), id));
            if (!company) return std::unexpected(not_found(fmt::format("компания не найдена: {}", id), "companies", id));
            TRY(save_org_company_id(c.db(), id));
            return std::move(*company);
        },
        ops::arg<std::int64_t>("companyId"));
    r.add({.name = "clear_org_company", .codename = kSettings},
          [](Ctx& c) { return save_org_company_id(c.db(), std::nullopt); });
}

void register_contact_operations(ops::Registry& r) {
    r.add({.name = "list_contacts",
           .codename = "contact:view",
           .route = Route{"GET", "/api/contacts"},
           .access = ops::ReadOnly},
          [](Ctx& c, const ListFilter& f) { return query_contacts(c.db(), f.company_id); }, ops::query<ListFilter>());
    r.add({.name = "create_contact", .codename = "contact:create", .route = Route{"POST", "/api/contacts", 201}},
          [](Ctx& c, const ContactInput& in) { return insert_contact(c.db(), c.device_id(), in); },
          ops::body<ContactInput>());
    r.add({.name = "update_contact", .codename = "contact:edit", .route = Route{"PUT", "/api/contacts/:id"}},
          [](Ctx& c, std::int64_t id, const ContactInput& in) { return save_contact(c.db(), c.device_id(), id, in); },
          ops::path_id(), ops::body<ContactInput>());
    r.add({.name = "delete_contact", .codename = "contact:delete", .route = Route{"DELETE", "/api/contacts/:id"}},
          [](Ctx& c, std::int64_t id) { return db::soft_delete<Contact>(c.db(), id, c.device_id()); },
          ops::path_id());
}

// A staged copy's row and its audit entry, written once the database is taken: the copy itself
// is made before, so a large file or a slow disk never holds the database.
Result<Attachment> insert_staged(Ctx& c, StagedAttachment staged) {
    c.take();
    return insert_attachment(c.db(), staged, AuditActor{c.user, std::nullopt, ""});
}

// Attachments follow the record they hang on: a lead's need the lead's codenames; a client's are
// seen as the client is (by anyone signed in) and changed with client:edit. A kind that takes
// no attachments is left to the work's own refusal.
Status require_attachment_right(Ctx& c, std::string_view entity_type, bool write) {
    if (entity_type == "lead") return users::require_permission(c.db(), c.user, write ? "lead:edit" : "lead:view");
    if (entity_type == "client" && write) return users::require_permission(c.db(), c.user, "client:edit");
    return {};
}
Status require_right_on_attachment(Ctx& c, std::int64_t id, bool write) {
    Attachment a = TRY(fetch_attachment(c.db(), id));
    return require_attachment_right(c, a.entity_type, write);
}

// An add holds no database until its copy is made: the check reads on a reader connection of
// its own (or on the main one, taken for the check alone, when there is none).
Status require_attachment_add(Ctx& c, std::string_view entity_type) {
    if (entity_type != "lead" && entity_type != "client") return {};
    const std::string_view codename = entity_type == "lead" ? "lead:edit" : "client:edit";
    if (ReaderLease reader = c.state.readers ? c.state.readers->lease() : ReaderLease{})
        return users::require_permission(*reader, c.user, codename);
    c.take();
    TRY(require_attachment_right(c, entity_type, true));
    c.release();
    return {};
}

// The bytes road, the only one serve mode and REST have: the content comes in the call.
Result<Attachment> add_attachment_from_bytes(Ctx& c, const AttachmentBytesInput& in) {
    TRY(require_attachment_add(c, in.entity_type));
    auto data_dir = TRY(resolve_data_dir(c.state));
    return insert_staged(c, TRY(stage_attachment_bytes(data_dir, in)));
}

void register_attachment_operations(ops::Registry& r) {
    // The path road: only a file the window's own dialog chose, by the handle it gave the page.
    // In serve mode no dialog ever gives one.
    r.add(
        {.name = "add_attachment", .access = ops::NoDb},
        [](Ctx& c, const AttachmentInput& in) -> Result<Attachment> {
            TRY(require_attachment_add(c, in.entity_type));
            if (!in.source_path.empty())
                return std::unexpected(
                    validation_error("путь к файлу не принимается: выберите файл в окне выбора программы"));
            auto chosen = chosen_files().take(in.file_handle);
            if (!chosen)
                return std::unexpected(validation_error("файл не выбран или выбор устарел: выберите его снова"));
            auto data_dir = TRY(resolve_data_dir(c.state));
            return insert_staged(c, TRY(stage_attachment(data_dir, in, *chosen)));
        },
        ops::body<AttachmentInput>());
    r.add(
        {.name = "add_attachment_bytes", .access = ops::NoDb},
        [](Ctx& c, const AttachmentBytesInput& in) { return add_attachment_from_bytes(c, in); },
        ops::body<AttachmentBytesInput>());
    r.add({.name = {}, .route = Route{"POST", "/api/attachments", 201}, .access = ops::NoDb},
          [](Ctx& c, const AttachmentBytesInput& in) { return add_attachment_from_bytes(c, in); },
          ops::body<AttachmentBytesInput>());
    r.add({.name = "list_attachments", .access = ops::ReadOnly},
          [](Ctx& c, const std::string& entity_type, std::int64_t entity_id) -> Result<std::vector<Attachment>> {
              TRY(require_attachment_right(c, entity_type, false));
              return list_attachments(c.db(), entity_type, entity_id);
          },
          ops::arg<std::string>("entityType"), ops::arg<std::int64_t>("entityId"));
    r.add(
        {.name = "delete_attachment"},
        [](Ctx& c, std::int64_t id) -> Status {
            TRY(require_right_on_attachment(c, id, true));
            auto data_dir = TRY(resolve_data_dir(c.state));
            return delete_attachment(c.db(), data_dir, id, AuditActor{c.user, std::nullopt, ""});
        },
        ops::arg<std::int64_t>("id"));
    r.add({.name = "set_attachment_sync"},
          [](Ctx& c, std::int64_t id, bool enabled) -> Result<Attachment> {
              TRY(require_right_on_attachment(c, id, true));
              return set_attachment_sync(c.db(), id, enabled);
          },
          ops::arg<std::int64_t>("id"), ops::arg<bool>("enabled"));
    r.add(
        {.name = "read_attachment", .access = ops::ReadOnly},
        [](Ctx& c, std::int64_t id) -> Result<AttachmentData> {
            auto data_dir = TRY(resolve_data_dir(c.state));
            Attachment a = TRY(fetch_attachment(c.db(), id));
            TRY(require_attachment_right(c, a.entity_type, false));
            c.release();
            return read_attachment(data_dir, a);
        },
        ops::arg<std::int64_t>("id"));
    r.add(
        {.name = "open_attachment", .access = ops::ReadOnly},
        [](Ctx& c, std::int64_t id) -> Status {
            TRY(require_right_on_attachment(c, id, false));
            auto data_dir = TRY(resolve_data_dir(c.state));
            auto path = TRY(attachment_copy_path(c.db(), data_dir, id));
            // The system's handler starts a program: never with the database held.
            c.release();
            if (auto opened = platform::open_path(path); !opened)
                return std::unexpected(
                    validation_error(fmt::format("не удалось открыть файл: {}", opened.error().message)));
            return {};
        },
        ops::arg<std::int64_t>("id"));
}

}  // namespace

void register_clients_operations(ops::Registry& r) {
    register_client_operations(r);
    register_company_operations(r);
    register_contact_operations(r);
    register_attachment_operations(r);
}

}  // namespace tarvik::clients
