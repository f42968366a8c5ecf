#include "clients/store.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "access/store.h"
#include "db/app_meta.h"
#include "core/time.h"
#include "core/random.h"
#include "users/text.h"

namespace tarvik::clients {

namespace {

bool blank(std::string_view s) { return users::trim_white(s).empty(); }

template <class R>
Result<std::vector<R>> read_all(db::Statement& st) {
    std::vector<R> out;
    while (TRY(st.step())) out.push_back(TRY(R::from_row(st)));
    return out;
}

}  // namespace

// ---- clients --------------------------------------------------------------------------------

namespace {

// Both writes refuse in this order, before anything is read; the values are stored untrimmed.
Status check_client_input(const ClientInput& in) {
    if (blank(in.full_name)) return std::unexpected(validation_error("имя клиента обязательно"));
    if (blank(in.phone)) return std::unexpected(validation_error("телефон клиента обязательно"));
    if (!in.shop_id) return std::unexpected(validation_error("shop_id обязателен"));
    return {};
}

Result<Client> read_back_client(db::Db& db, std::int64_t id) {
    auto c = TRY(get_client(db, id));
    if (!c) return std::unexpected(validation_error("не удалось прочитать клиента"));
    return std::move(*c);
}

}  // namespace

Result<std::vector<Client>> query_clients(db::Db& db, std::optional<std::int64_t> shop_id) {
    if (shop_id) {
        auto st = TRY(db.query(
            fmt::format("SELECT {} FROM clients WHERE deleted = 0 AND shop_id = ?1 ORDER BY full_name", kClientColumns),
            *shop_id));
        return read_all<Client>(st);
    }
    auto st =
        TRY(db.prepare(fmt::format("SELECT {} FROM clients WHERE deleted = 0 ORDER BY full_name", kClientColumns)));
    return read_all<Client>(st);
}

Result<std::optional<Client>> get_client(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM clients WHERE id = ?1", kClientColumns), id));
    if (!TRY(st.step())) return std::optional<Client>{};
    return std::optional<Client>{TRY(Client::from_row(st))};
}

Result<Client> insert_client(db::Db& db, std::string_view device_id, const ClientInput& in) {
    TRY(check_client_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    TRY(db.execute(
        "INSERT INTO clients (record_uid, updated_utc, revision, device_id, deleted, full_name, phone, email,\n"
        "                     delivery_address, source, note, company_id, shop_id, created_at, updated_at)\n"
        "VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        uuid_v4(), now, device_id, in.full_name, in.phone, in.email, in.delivery_address, in.source, in.note,
        in.company_id, *in.shop_id, now, now));
    Client c = TRY(read_back_client(db, db.last_insert_rowid()));
    TRY(tx.commit());
    return c;
}

Result<Client> save_client(db::Db& db, std::string_view device_id, std::int64_t id, const ClientInput& in,
                           std::optional<std::int64_t> viewer) {
    TRY(check_client_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    std::string phone = in.phone;
    if (phone.find('*') != std::string::npos) {
        // A masked number back from a view means "unchanged", but only the very mask this
        // viewer was shown: any other text with an asterisk is a number the user typed.
        auto stored = TRY(get_client(db, id));
        if (!stored) return std::unexpected(not_found(fmt::format("клиент не найден: {}", id)));
        std::vector<Client> seen{*stored};
        TRY(access::apply_contact_access(db, viewer, seen));
        if (seen.front().phone == in.phone) phone = stored->phone;
    }
    std::string now = now_rfc3339();
    int changed = TRY(
        db.execute("UPDATE clients SET full_name = ?1, phone = ?2, email = ?3, delivery_address = ?4, source = ?5,\n"
                   "       note = ?6, company_id = ?7, shop_id = ?8, updated_at = ?9, updated_utc = ?10,\n"
                   "       revision = revision + 1, device_id = ?11\n"
                   "WHERE id = ?12",
                   in.full_name, phone, in.email, in.delivery_address, in.source, in.note, in.company_id, *in.shop_id,
                   now, now, device_id, id));
    if (changed == 0) return std::unexpected(not_found(fmt::format("клиент не найден: {}", id)));
    Client c = TRY(read_back_client(db, id));
    TRY(tx.commit());
    return c;
}

Status set_client_owner(db::Db& db, std::int64_t client_id, std::int64_t user_id) {
    TRY(db.execute("UPDATE clients SET created_by_id = ?1 WHERE id = ?2 AND created_by_id IS NULL", user_id,
                        client_id));
    return {};
}

// ---- companies ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kInnLabel = "компания с таким ИНН";

Status check_company_input(const CompanyInput& in) {
    if (blank(in.name)) return std::unexpected(validation_error("название компании обязательно"));
    return {};
}

Result<Company> read_back_company(db::Db& db, std::int64_t id) {
    auto c = TRY(fetch_company(db, id));
    if (!c) return std::unexpected(validation_error("не удалось прочитать компанию"));
    return std::move(*c);
}

}  // namespace

Result<std::vector<Company>> query_companies(db::Db& db) {
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM companies WHERE deleted = 0 ORDER BY name", kCompanyColumns)));
    return read_all<Company>(st);
}

Result<std::optional<Company>> fetch_company(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM companies WHERE id = ?1", kCompanyColumns), id));
    if (!TRY(st.step())) return std::optional<Company>{};
    return std::optional<Company>{TRY(Company::from_row(st))};
}

Result<Company> insert_company(db::Db& db, std::string_view device_id, const CompanyInput& in) {
    TRY(check_company_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    auto inserted = db.execute(
        "INSERT INTO companies (record_uid, updated_utc, revision, device_id, deleted, name, phone, email, inn,\n"
        "                       kpp, ogrn, legal_address, actual_address, website, note, shop_id, created_at,\n"
        "                       updated_at)\n"
        "VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        uuid_v4(), now, device_id, in.name, in.phone, in.email, in.inn, in.kpp, in.ogrn, in.legal_address,
        in.actual_address, in.website, in.note, in.shop_id, now, now);
    if (!inserted) return std::unexpected(map_unique_error(std::move(inserted.error()), kInnLabel));
    Company c = TRY(read_back_company(db, db.last_insert_rowid()));
    TRY(tx.commit());
    return c;
}

Result<Company> save_company(db::Db& db, std::string_view device_id, std::int64_t id, const CompanyInput& in) {
    TRY(check_company_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    auto changed = db.execute(
        "UPDATE companies SET name = ?1, phone = ?2, email = ?3, inn = ?4, kpp = ?5, ogrn = ?6,\n"
        "       legal_address = ?7, actual_address = ?8, website = ?9, note = ?10, shop_id = ?11,\n"
        "       updated_at = ?12, updated_utc = ?13, revision = revision + 1, device_id = ?14\n"
        "WHERE id = ?15",
        in.name, in.phone, in.email, in.inn, in.kpp, in.ogrn, in.legal_address, in.actual_address, in.website, in.note,
        in.shop_id, now, now, device_id, id);
    if (!changed) return std::unexpected(map_unique_error(std::move(changed.error()), kInnLabel));
    if (*changed == 0) return std::unexpected(not_found(fmt::format("компания не найдена: {}", id)));
    Company c = TRY(read_back_company(db, id));
    TRY(tx.commit());
    return c;
}

// ---- own organisation -------------------------------------------------------------------------

Result<std::optional<std::int64_t>> read_org_company_id(db::Db& db) {
    auto stored = TRY(get_app_meta(db, meta_keys::kOrgCompanyId));
    if (!stored) return std::optional<std::int64_t>{};
    std::string text = users::trim_white(*stored);
    // One optional sign, then decimal digits only.
    std::string_view number = text;
    std::string_view digits = number;
    if (number.starts_with('+')) {
        number.remove_prefix(1);
        digits = number;
    } else if (number.starts_with('-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::optional<std::int64_t>{};
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (ec != std::errc() || end != number.data() + number.size()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{id};
}

Status save_org_company_id(db::Db& db, std::optional<std::int64_t> company_id) {
    if (company_id) return set_app_meta(db, meta_keys::kOrgCompanyId, std::to_string(*company_id));
    TRY(db.execute("DELETE FROM app_meta WHERE key = ?1", meta_keys::kOrgCompanyId));
    return {};
}

// ---- contacts -------------------------------------------------------------------------------

namespace {

Status check_contact_input(const ContactInput& in) {
    if (blank(in.full_name)) return std::unexpected(validation_error("имя контакта обязательно"));
    if (!in.company_id) return std::unexpected(validation_error("company_id обязателен"));
    return {};
}

Result<Contact> read_back_contact(db::Db& db, std::int64_t id) {
    auto c = TRY(get_contact(db, id));
    if (!c) return std::unexpected(validation_error("не удалось прочитать контакт"));
    return std::move(*c);
}

}  // namespace

Result<std::vector<Contact>> query_contacts(db::Db& db, std::optional<std::int64_t> company_id) {
    if (company_id) {
        auto st =
            TRY(db.query(fmt::format("SELECT {} FROM contacts WHERE deleted = 0 AND company_id = ?1 ORDER BY full_name",
                                     kContactColumns),
                         *company_id));
        return read_all<Contact>(st);
    }
    auto st =
        TRY(db.prepare(fmt::format("SELECT {} FROM contacts WHERE deleted = 0 ORDER BY full_name", kContactColumns)));
    return read_all<Contact>(st);
}

Result<std::optional<Contact>> get_contact(db::Db& db, std::int64_t id) {
    auto st = TRY(db.query(fmt::format("SELECT {} FROM contacts WHERE id = ?1", kContactColumns), id));
    if (!TRY(st.step())) return std::optional<Contact>{};
    return std::optional<Contact>{TRY(Contact::from_row(st))};
}

Result<Contact> insert_contact(db::Db& db, std::string_view device_id, const ContactInput& in) {
    TRY(check_contact_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    TRY(db.execute(
        "INSERT INTO contacts (record_uid, updated_utc, revision, device_id, deleted, full_name, position, phone,\n"
        "                      email, is_main, note, company_id, created_at, updated_at)\n"
        "VALUES (?1, ?2, 1, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        uuid_v4(), now, device_id, in.full_name, in.position, in.phone, in.email, in.is_main, in.note,
        *in.company_id, now, now));
    Contact c = TRY(read_back_contact(db, db.last_insert_rowid()));
    TRY(tx.commit());
    return c;
}

Result<Contact> save_contact(db::Db& db, std::string_view device_id, std::int64_t id, const ContactInput& in) {
    TRY(check_contact_input(in));
    auto tx = TRY(db::Transaction::begin(db));
    std::string now = now_rfc3339();
    int changed = TRY(db.execute(
        "UPDATE contacts SET full_name = ?1, position = ?2, phone = ?3, email = ?4, is_main = ?5, note = ?6,\n"
        "       company_id = ?7, updated_at = ?8, updated_utc = ?9, revision = revision + 1, device_id = ?10\n"
        "WHERE id = ?11",
        in.full_name, in.position, in.phone, in.email, in.is_main, in.note, *in.company_id, now, now, device_id, id));
    if (changed == 0) return std::unexpected(not_found(fmt::format("контакт не найден: {}", id)));
    Contact c = TRY(read_back_contact(db, id));
    TRY(tx.commit());
    return c;
}

}  // namespace tarvik::clients
