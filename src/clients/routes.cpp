// REST handlers: the frame's inputs first (path, query, body), then the bearer token, then the
// database lock and the route's codename, then the same operations as the commands.
#include "clients/routes.h"

#include "clients/search.h"
#include "clients/service.h"
#include "clients/store.h"
#include "db/stamping.h"
#include "api/guard.h"
#include "users/permissions.h"

namespace tarvik::clients {

// Names the query parameters that req.query<ClientPhoneQuery>() reads and the members they fill.
// The same pattern serves the two duplicate queries below; a new member needs an entry here to be
// read from the URL.
const api::QueryFieldList<ClientPhoneQuery>& ClientPhoneQuery::query_fields() {
    static const api::QueryFieldList<ClientPhoneQuery> fields = {
        api::query_field("phone", &ClientPhoneQuery::phone),
    };
    return fields;
}

// Both parameters are optional members, so the search can tell one that was left out from one that
// was given.
const api::QueryFieldList<ClientDuplicateQuery>& ClientDuplicateQuery::query_fields() {
    static const api::QueryFieldList<ClientDuplicateQuery> fields = {
        api::query_field("phone", &ClientDuplicateQuery::phone),
        api::query_field("name", &ClientDuplicateQuery::name),
    };
    return fields;
}

const api::QueryFieldList<CompanyDuplicateQuery>& CompanyDuplicateQuery::query_fields() {
    static const api::QueryFieldList<CompanyDuplicateQuery> fields = {
        api::query_field("name", &CompanyDuplicateQuery::name),
        api::query_field("phone", &CompanyDuplicateQuery::phone),
        api::query_field("inn", &CompanyDuplicateQuery::inn),
    };
    return fields;
}

namespace {

using api::error_reply;
using api::HttpResponse;
using api::json_reply;
using api::ListFilter;
using api::RouteRequest;
using json::Json;
using json::SortedJson;

// Codenames handed to api::for_caller by the company and contact handlers. They are matched as
// text, so a change here has to go with the permission names that users are granted. The client
// handlers pass none.
constexpr std::string_view kCompanyView = "company:view";
constexpr std::string_view kCompanyCreate = "company:create";
constexpr std::string_view kCompanyEdit = "company:edit";
constexpr std::string_view kCompanyDelete = "company:delete";
// Searching for duplicates has its own codename, apart from company:view, so one can be granted
// without the other.
constexpr std::string_view kCompanyDuplicates = "company:search_duplicates";
constexpr std::string_view kContactView = "contact:view";
constexpr std::string_view kContactCreate = "contact:create";
constexpr std::string_view kContactEdit = "contact:edit";
constexpr std::string_view kContactDelete = "contact:delete";

// Turns an operation's result into a response. Clients go through their own serialize, which
// leaves out unset viewer fields; other types take the general road of api::reply_or_error. The
// branch is picked at compile time by exact type, so a new wrapper around Client would need its
// own branch to keep that rule.
template <class T>
HttpResponse reply(int status, const Result<T>& r) {
    // Has to come first: the branches below dereference r, which holds a value only on success.
    if (!r) return error_reply(r.error());
    if constexpr (std::is_same_v<T, Client>)
        return json_reply(status, r->serialize());
    else if constexpr (std::is_same_v<T, std::vector<Client>>)
        return json_reply(status, Client::serialize(*r));
    else
        return api::reply_or_error(status, r);
}

// {"results": [...]}: a composed object, so its members and those of the records inside it
// come out in ascending order of name.
HttpResponse results(const Json& list) { return json_reply(200, SortedJson{{"results", SortedJson(list)}}); }

// ---- clients --------------------------------------------------------------------------------

HttpResponse api_list_clients(AppState& s, RouteRequest& req) {
    // EXTRACT reads the input before for_caller runs, so a bad query is answered without taking
    // the database lock.
    auto filter = EXTRACT(req.query<ListFilter>());
    // The callback captures by reference, which holds because for_caller's response is what the
    // handler returns, while filter is still alive. The caller's id goes on to the operation, so
    // the viewer fields can be worked out for that user.
    return api::for_caller(s, req, {}, [&](db::Db& db, std::int64_t caller) {
        return reply(200, list_clients_for(db, caller, filter.shop_id));
    });
}

HttpResponse api_create_client(AppState& s, RouteRequest& req) {
    auto input = EXTRACT(req.json_body<ClientInput>());
    // Unlike the desktop command, a card made over REST gets no owner.
    return api::for_caller(s, req, {}, [&](db::Db& db, std::int64_t caller) {
        // The nullopt is the owner; the caller's id still goes along as the last argument. Success
        // is 201, where reads and updates answer 200.
        return reply(201, create_client_for(db, api_device_id(s), input, std::nullopt, caller));
    });
}

HttpResponse api_update_client(AppState& s, RouteRequest& req) {
    // The path is read before the body, so when both are bad the reply is about the id.
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<ClientInput>());
    return api::for_caller(s, req, {}, [&](db::Db& db, std::int64_t caller) {
        return reply(200, update_client_for(db, api_device_id(s), id, input, caller));
    });
}

HttpResponse api_delete_client(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    return api::for_caller(s, req, {}, [&](db::Db& db, std::int64_t) {
        return api::status_or_error(db::soft_delete(db, "clients", id, api_device_id(s)));
    });
}

HttpResponse api_search_clients(AppState& s, RouteRequest& req) {
    auto query = EXTRACT(req.query<ClientPhoneQuery>());
    return api::for_caller(s, req, {}, [&](db::Db& db, std::int64_t caller) {
        // A request without the phone parameter is not refused here; it is searched as an empty
        // text.
        auto found = query_clients_by_phone(db, caller, query.phone.value_or(""));
        // results() takes plain JSON and knows nothing of errors, so a failed search has to leave
        // here, before *found is read.
        if (!found) return error_reply(found.error());
        return results(Client::serialize(*found));
    });
}

HttpResponse api_find_client_duplicates(AppState& s, RouteRequest& req) {
    auto query = EXTRACT(req.query<ClientDuplicateQuery>());
    return api::for_caller(s, req, {}, [&](db::Db& db, std::int64_t caller) {
        // Both values are passed on as optionals, so what to do when one or both are missing is
        // decided in query_client_duplicates.
        auto found = query_client_duplicates(db, caller, query.phone, query.name);
        if (!found) return error_reply(found.error());
        return results(Client::serialize(*found));
    });
}

// ---- companies ------------------------------------------------------------------------------

HttpResponse api_list_companies(AppState& s, RouteRequest& req) {
    // Takes nothing from the query string and does not use the caller's id: the codename decides
    // whether the list is given, not which rows are in it.
    return api::for_caller(s, req, kCompanyView, [&](db::Db& db, std::int64_t) { return reply(200, query_companies(db)); });
}

HttpResponse api_create_company(AppState& s, RouteRequest& req) {
    auto input = EXTRACT(req.json_body<CompanyInput>());
    // The create, edit and delete handlers for companies and contacts share this shape: input
    // first, then a codename of their own for the action, then one store call made with this
    // device's id.
    return api::for_caller(s, req, kCompanyCreate, [&](db::Db& db, std::int64_t) {
        return reply(201, insert_company(db, api_device_id(s), input));
    });
}

HttpResponse api_update_company(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<CompanyInput>());
    return api::for_caller(s, req, kCompanyEdit, [&](db::Db& db, std::int64_t) {
        return reply(200, save_company(db, api_device_id(s), id, input));
    });
}

HttpResponse api_delete_company(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    return api::for_caller(s, req, kCompanyDelete, [&](db::Db& db, std::int64_t) {
        // The table is named by a literal that has to stay equal to Company::kTable. No record is
        // sent back, only the outcome, hence status_or_error rather than reply.
        return api::status_or_error(db::soft_delete(db, "companies", id, api_device_id(s)));
    });
}

HttpResponse api_find_company_duplicates(AppState& s, RouteRequest& req) {
    auto query = EXTRACT(req.query<CompanyDuplicateQuery>());
    return api::for_caller(s, req, kCompanyDuplicates, [&](db::Db& db, std::int64_t) {
        // Any of the three may be unset. As with clients, the error check below has to come before
        // *found is used.
        auto found = query_company_duplicates(db, query.name, query.phone, query.inn);
        if (!found) return error_reply(found.error());
        Json list;
        // Companies have no serialize of their own, so the vector is written through the general
        // JSON writer before results() wraps and sorts it.
        json::write_value(list, *found);
        return results(list);
    });
}

// ---- contacts -------------------------------------------------------------------------------

HttpResponse api_list_contacts(AppState& s, RouteRequest& req) {
    // The filter record also has shop_id, but only company_id is used for contacts. Left out, it
    // reaches query_contacts as an unset optional.
    auto filter = EXTRACT(req.query<ListFilter>());
    return api::for_caller(s, req, kContactView,
                      [&](db::Db& db, std::int64_t) { return reply(200, query_contacts(db, filter.company_id)); });
}

HttpResponse api_create_contact(AppState& s, RouteRequest& req) {
    auto input = EXTRACT(req.json_body<ContactInput>());
    return api::for_caller(s, req, kContactCreate, [&](db::Db& db, std::int64_t) {
        // The company_id in the input may still be unset here; the handler does not check it and
        // leaves that to insert_contact, whose error becomes the reply.
        return reply(201, insert_contact(db, api_device_id(s), input));
    });
}

HttpResponse api_update_contact(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    auto input = EXTRACT(req.json_body<ContactInput>());
    return api::for_caller(s, req, kContactEdit, [&](db::Db& db, std::int64_t) {
        return reply(200, save_contact(db, api_device_id(s), id, input));
    });
}

HttpResponse api_delete_contact(AppState& s, RouteRequest& req) {
    auto id = EXTRACT(req.path_i64("id"));
    return api::for_caller(s, req, kContactDelete, [&](db::Db& db, std::int64_t) {
        // Same literal rule as for companies: the name has to match Contact::kTable.
        return api::status_or_error(db::soft_delete(db, "contacts", id, api_device_id(s)));
    });
}

}  // namespace

// Binds each method and path to its handler. The ":id" segment is the name that path_i64("id")
// asks for, so the two have to change together.
void register_clients_routes(api::Router& r) {
    r.add("GET", "/api/clients", api_list_clients);
    r.add("POST", "/api/clients", api_create_client);
    r.add("PUT", "/api/clients/:id", api_update_client);
    r.add("DELETE", "/api/clients/:id", api_delete_client);
    r.add("GET", "/api/companies", api_list_companies);
    r.add("POST", "/api/companies", api_create_company);
    r.add("PUT", "/api/companies/:id", api_update_company);
    r.add("DELETE", "/api/companies/:id", api_delete_company);
    r.add("GET", "/api/contacts", api_list_contacts);
    r.add("POST", "/api/contacts", api_create_contact);
    r.add("PUT", "/api/contacts/:id", api_update_contact);
    r.add("DELETE", "/api/contacts/:id", api_delete_contact);
    // These fixed paths have the same shape as "/api/clients/:id", but that pattern is registered
    // only for PUT and DELETE, so GET /api/clients/search cannot be taken for a client whose id is
    // "search". Adding a GET route with :id would end that separation and make the router's
    // matching order matter.
    r.add("GET", "/api/clients/duplicates", api_find_client_duplicates);
    r.add("GET", "/api/clients/search", api_search_clients);
    r.add("GET", "/api/companies/duplicates", api_find_company_duplicates);
}

}  // namespace tarvik::clients
