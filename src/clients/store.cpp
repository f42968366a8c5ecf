/*
 * Reads and writes the rows of clients, companies and contacts, and the id of the own
 * organisation's company in app_meta. Inserts and saves share one path: check the input, begin a
 * transaction, build a record from the input, stamp it, write it, read the row back and commit. A
 * failure on the way returns before the commit. Records leave here as stored, with phones
 * unmasked; service.cpp applies the viewer's view, and save_client turns to it to recognise a mask
 * that comes back as input.
 */
#include "clients/store.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "clients/service.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"
#include "db/app_meta.h"
#include "db/record.h"
#include "db/stamping.h"

namespace tarvik::clients {

namespace {


// Every column of R: the live rows in `order` (all, or those whose `column` holds `value`).
template <class R>
Result<std::vector<R>> live_rows(db::Db& db, std::string_view order) {
    // The order, like the column in the variant below, becomes part of the SQL text, because SQL
    // cannot bind an identifier. It must be a fixed name from the code, as the callers here pass,
    // and not user input.
    auto st = TRY(
        db.prepare(fmt::format("SELECT {} FROM {} WHERE deleted = 0 ORDER BY {}", db::columns<R>(), R::kTable, order)));
    return db::read_rows<R>(st);
}
template <class R>
Result<std::vector<R>> live_rows_where(db::Db& db, std::string_view column, std::int64_t value,
                                       std::string_view order) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM {} WHERE deleted = 0 AND {} = ?1 ORDER BY {}", db::columns<R>(),
                                       R::kTable, column, order),
                           value));
    return db::read_rows<R>(st);
}

}  // namespace

// ---- clients --------------------------------------------------------------------------------

namespace {

// Both writes refuse in this order, before anything is read; the values are stored untrimmed.
Status check_client_input(const ClientInput& in) {
    if (is_blank(in.full_name)) return std::unexpected(validation_error("имя клиента обязательно"));
    if (is_blank(in.phone)) return std::unexpected(validation_error("телефон клиента обязательно"));
    // client_from dereferences shop_id without a test and relies on this check having passed.
    if (!in.shop_id) return std::unexpected(validation_error("shop_id обязателен"));
    return {};
}

// The editable columns of a client from its input.
Client client_from(const ClientInput& in) {
    // Members outside the input, such as created_by_id, keep their defaults here. The record is
    // therefore not a full picture of a stored client, which is why the writes answer with the row
    // read back.
    Client c;
    c.full_name = in.full_name;
    c.phone = in.phone;
    c.email = in.email;
    c.delivery_address = in.delivery_address;
    c.source = in.source;
    c.note = in.note;
    c.company_id = in.company_id;
    c.shop_id = *in.shop_id;
    return c;
}

// A row that cannot be found straight after its write becomes an error, so the caller returns
// before its commit.
Result<Client> read_back_client(db::Db& db, std::int64_t id) {
    auto c = TRY(get_client(db, id));
    if (!c) return std::unexpected(validation_error("не удалось прочитать клиента"));
    return std::move(*c);
}

}  // namespace

// The statement is returned before its first step, so list_clients_for can stream the rows while
// query_clients collects them into a vector.
Result<db::Statement> select_clients(db::Db& db, std::optional<std::int64_t> shop_id) {
    if (shop_id)
        return db.query(fmt::format("SELECT {} FROM clients WHERE deleted = 0 AND shop_id = ?1 ORDER BY full_name",
                                    db::columns<Client>()),
                        *shop_id);
    return db.prepare(fmt::format("SELECT {} FROM clients WHERE deleted = 0 ORDER BY full_name", db::columns<Client>()));
}

Result<std::vector<Client>> query_clients(db::Db& db, std::optional<std::int64_t> shop_id) {
    auto st = TRY(select_clients(db, shop_id));
    return db::read_rows<Client>(st);
}

Result<std::optional<Client>> get_client(db::Db& db, std::int64_t id) { return db::row_by_id<Client>(db, id); }

Result<Client> insert_client(db::Db& db, std::string_view device_id, const ClientInput& in) {
    TRY(check_client_input(in));
    // create_client_for calls this with its own transaction already open, so begin has to work
    // inside another one.
    auto tx = TRY(db::Transaction::begin(db));
    Client c = client_from(in);
    db::stamp_new(c, device_id, now_rfc3339());
    std::int64_t id = TRY(db::insert_row(db, c));
    Client stored = TRY(read_back_client(db, id));
    TRY(tx.commit());
    return stored;
}

Result<Client> save_client(db::Db& db, std::string_view device_id, std::int64_t id, const ClientInput& in,
                           std::optional<std::int64_t> viewer) {
    TRY(check_client_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    Client c = client_from(in);
    // A number without an asterisk skips the extra read and the view. With one, the stored phone
    // must replace the mask in c before the update, or the mask itself would be saved as the
    // number. The read sits in the same transaction as the update that relies on it.
    if (in.phone.find('*') != std::string::npos) {
        // A masked number back from a view means "unchanged", but only the very mask this
        // viewer was shown: any other text with an asterisk is a number the user typed.
        auto stored = TRY(get_client(db, id));
        if (!stored) return std::unexpected(not_found(fmt::format("клиент не найден: {}", id), "clients", id));
        if (TRY(phone_as_seen_by(db, viewer, *stored)) == in.phone) c.phone = stored->phone;
    }
    // client_from sets no id, so the record gets it here, ahead of the update.
    db::stamp_change(c, id, device_id, now_rfc3339());
    // No changed row means there is no client to save under this id. An input with a masked phone
    // has already been refused above in that case.
    if (TRY(db::update_from_input<ClientInput>(db, c)) == 0)
        return std::unexpected(not_found(fmt::format("клиент не найден: {}", id), "clients", id));
    // This still holds the real phone; update_client_for masks it before its own commit.
    Client saved = TRY(read_back_client(db, id));
    TRY(tx.commit());
    return saved;
}

// An owner is set once. If user 7 owns the card, a call for user 9 matches no row, leaves 7 in
// place and still returns success, so success does not prove that user_id became the owner.
Status set_client_owner(db::Db& db, std::int64_t client_id, std::int64_t user_id) {
    TRY(db.execute("UPDATE clients SET created_by_id = ?1 WHERE id = ?2 AND created_by_id IS NULL", user_id,
                   client_id));
    return {};
}

// ---- companies ------------------------------------------------------------------------------

namespace {

// Passed to map_unique_error by both company writes, so a duplicate is reported in the same words
// on insert and on save.
constexpr std::string_view kInnLabel = "компания с таким ИНН";

Status check_company_input(const CompanyInput& in) {
    if (is_blank(in.name)) return std::unexpected(validation_error("название компании обязательно"));
    return {};
}

// Unlike a client, a company may have no trade point: shop_id is copied as it is, and the check
// above asks for a name alone.
Company company_from(const CompanyInput& in) {
    Company c;
    c.name = in.name;
    c.phone = in.phone;
    c.email = in.email;
    c.inn = in.inn;
    c.kpp = in.kpp;
    c.ogrn = in.ogrn;
    c.legal_address = in.legal_address;
    c.actual_address = in.actual_address;
    c.website = in.website;
    c.note = in.note;
    c.shop_id = in.shop_id;
    return c;
}

Result<Company> read_back_company(db::Db& db, std::int64_t id) {
    auto c = TRY(fetch_company(db, id));
    if (!c) return std::unexpected(validation_error("не удалось прочитать компанию"));
    return std::move(*c);
}

}  // namespace

Result<std::vector<Company>> query_companies(db::Db& db) { return live_rows<Company>(db, "name"); }

Result<std::optional<Company>> fetch_company(db::Db& db, std::int64_t id) { return db::row_by_id<Company>(db, id); }

Result<Company> insert_company(db::Db& db, std::string_view device_id, const CompanyInput& in) {
    TRY(check_company_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    Company c = company_from(in);
    db::stamp_new(c, device_id, now_rfc3339());
    // TRY is not used here because it would return the raw database error; the error goes through
    // map_unique_error first. On success the result holds the new row's id.
    auto inserted = db::insert_row(db, c);
    if (!inserted) return std::unexpected(map_unique_error(std::move(inserted.error()), kInnLabel));
    Company stored = TRY(read_back_company(db, *inserted));
    TRY(tx.commit());
    return stored;
}

Result<Company> save_company(db::Db& db, std::string_view device_id, std::int64_t id, const CompanyInput& in) {
    TRY(check_company_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    Company c = company_from(in);
    db::stamp_change(c, id, device_id, now_rfc3339());
    // Two outcomes are told apart: a failed update, whose error is mapped as on insert, and an
    // update that ran but changed no row, which means not found.
    auto changed = db::update_from_input<CompanyInput>(db, c);
    if (!changed) return std::unexpected(map_unique_error(std::move(changed.error()), kInnLabel));
    if (*changed == 0) return std::unexpected(not_found(fmt::format("компания не найдена: {}", id), "companies", id));
    Company saved = TRY(read_back_company(db, id));
    TRY(tx.commit());
    return saved;
}

// ---- own organisation -------------------------------------------------------------------------

Result<std::optional<std::int64_t>> read_org_company_id(db::Db& db) {
    // A missing key and a value that is not a whole number both read as "no company"; an error is
    // returned only when the read itself fails.
    auto stored = TRY(get_app_meta(db, meta_keys::kOrgCompanyId));
    if (!stored) return std::optional<std::int64_t>{};
    std::string text = trim_white(*stored);
    // One optional sign, then decimal digits only.
    std::string_view number = text;
    // Both views point into text, which must outlive them. std::from_chars accepts a minus but no
    // plus, so "+" is cut from number while "-" is cut from digits alone: " +42 " is parsed as
    // "42" and "-7" as "-7". In "+-5" the minus stays in digits, and the next check refuses it.
    std::string_view digits = number;
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        digits = number;
    } else if (number.starts_with('-')) {
        digits.remove_prefix(1);
    }
    // all_of is true for an empty range, so a blank value or a lone sign needs the separate empty
    // test.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::optional<std::int64_t>{};
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    // Digits alone do not ensure a fit: 9223372036854775808 is one above the largest int64 and
    // sets ec, which gives no id.
    if (ec != std::errc() || end != number.data() + number.size()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{id};
}

// Clearing deletes the key, so the next read finds nothing stored and returns no id. Deleting a
// key that is already absent also succeeds.
Status save_org_company_id(db::Db& db, std::optional<std::int64_t> company_id) {
    if (company_id) return set_app_meta(db, meta_keys::kOrgCompanyId, std::to_string(*company_id));
    TRY(db.execute("DELETE FROM app_meta WHERE key = ?1", meta_keys::kOrgCompanyId));
    return {};
}

// ---- contacts -------------------------------------------------------------------------------

namespace {

Status check_contact_input(const ContactInput& in) {
    if (is_blank(in.full_name)) return std::unexpected(validation_error("имя контакта обязательно"));
    // contact_from dereferences company_id and depends on this check, so both contact writes run
    // it first.
    if (!in.company_id) return std::unexpected(validation_error("company_id обязателен"));
    return {};
}

Contact contact_from(const ContactInput& in) {
    Contact c;
    c.full_name = in.full_name;
    c.position = in.position;
    c.phone = in.phone;
    c.email = in.email;
    c.is_main = in.is_main;
    c.note = in.note;
    c.company_id = *in.company_id;
    return c;
}

Result<Contact> read_back_contact(db::Db& db, std::int64_t id) {
    auto c = TRY(get_contact(db, id));
    if (!c) return std::unexpected(validation_error("не удалось прочитать контакт"));
    return std::move(*c);
}

}  // namespace

// Without a company the live contacts of all companies are listed; both lists are sorted by full
// name.
Result<std::vector<Contact>> query_contacts(db::Db& db, std::optional<std::int64_t> company_id) {
    if (company_id) return live_rows_where<Contact>(db, "company_id", *company_id, "full_name");
    return live_rows<Contact>(db, "full_name");
}

Result<std::optional<Contact>> get_contact(db::Db& db, std::int64_t id) { return db::row_by_id<Contact>(db, id); }

Result<Contact> insert_contact(db::Db& db, std::string_view device_id, const ContactInput& in) {
    TRY(check_contact_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    Contact c = contact_from(in);
    db::stamp_new(c, device_id, now_rfc3339());
    std::int64_t id = TRY(db::insert_row(db, c));
    Contact stored = TRY(read_back_contact(db, id));
    TRY(tx.commit());
    return stored;
}

Result<Contact> save_contact(db::Db& db, std::string_view device_id, std::int64_t id, const ContactInput& in) {
    TRY(check_contact_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    Contact c = contact_from(in);
    db::stamp_change(c, id, device_id, now_rfc3339());
    // As for clients, zero changed rows is the sign of a missing contact, and returning here skips
    // the commit.
    if (TRY(db::update_from_input<ContactInput>(db, c)) == 0)
        return std::unexpected(not_found(fmt::format("контакт не найден: {}", id), "contacts", id));
    Contact saved = TRY(read_back_contact(db, id));
    TRY(tx.commit());
    return saved;
}

}  // namespace tarvik::clients
