/*
 * Resolves the organisation's own company in two steps, its stored id and then that company's
 * record, and flattens the record into requisites with absent optional values as empty text.
 */
#include "docs/order_data.h"

#include <fmt/format.h>

#include "clients/store.h"

namespace tarvik::docs {

Result<std::optional<std::int64_t>> read_org_company_id(db::Db& db) { return clients::read_org_company_id(db); }

Result<std::optional<clients::Company>> fetch_company(db::Db& db, std::int64_t id) { return clients::fetch_company(db, id); }

Result<CompanyRequisites> load_company_requisites(db::Db& db) {
    auto id = TRY(read_org_company_id(db));
    // No id chosen is not an error: the caller gets blank requisites, while an id whose company is
    // gone is refused below.
    if (!id) return CompanyRequisites{};
    auto company = TRY(fetch_company(db, *id));
    if (!company) return std::unexpected(validation_error(fmt::format("Компания «моя организация» не найдена: {}", *id)));
    const clients::Company& c = *company;
    // Filled by position, so the order here must follow the fields of the struct.
    return CompanyRequisites{c.name, c.inn.value_or(""), c.kpp.value_or(""), c.ogrn.value_or(""), c.legal_address,
                             c.phone.value_or(""), c.email.value_or("")};
}

}  // namespace tarvik::docs
