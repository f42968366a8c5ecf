// The CSV commands of the page. Exports read on a reader connection and write the file with
// the database given back; the import is a job that reads the text before it takes the database.
#include "exchange/csv_operations.h"

#include <utility>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/parallel.h"
#include "docs/exports.h"
#include "exchange/csv_export.h"
#include "exchange/csv_import.h"
#include "ops/job.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::exchange {

namespace {

using ops::Ctx;

// An export shows its rows, so it needs their view right, and the export right where the kind
// has one. Clients are seen by anyone signed in (their phones masked), as in their list.
Status require_csv_export(Ctx& c, CsvEntity entity) {
    switch (entity) {
        case CsvEntity::Clients: return {};
        case CsvEntity::Products: return users::require_permission(c.db(), c.user, "product:view");
        case CsvEntity::Leads:
            TRY(users::require_permission(c.db(), c.user, "lead:view"));
            return users::require_permission(c.db(), c.user, "lead:export");
        case CsvEntity::Orders: break;
    }
    TRY(users::require_permission(c.db(), c.user, "order:view"));
    return users::require_permission(c.db(), c.user, "order:export");
}

// An import writes new rows of its kind.
std::string_view csv_import_codename(CsvEntity entity) {
    switch (entity) {
        case CsvEntity::Clients: return "client:create";
        case CsvEntity::Leads: return "lead:import";
        case CsvEntity::Products: return "product:edit";
        case CsvEntity::Orders: break;
    }
    return "order:create";
}

Result<std::string> export_csv(Ctx& c, const std::string& entity_name, std::optional<std::int64_t> shop_id) {
    const CsvEntity entity = TRY(parse_csv_entity(entity_name));
    TRY(require_csv_export(c, entity));
    std::string text = TRY(build_export_csv(c.db(), entity, shop_id, c.user));
    c.release();
    return docs::save_user_export(c.state, c.user, export_csv_file_name(entity_name), text);
}

Result<std::string> export_csv_template(Ctx&, const std::string& entity_name) {
    return csv_template(TRY(parse_csv_entity(entity_name)));
}

// The file comes as its bytes in Base64 (`data`: any encoding a spreadsheet saves, told by its
// content) or as text already read (`text`, UTF-8 by the nature of JSON), one of them; both
// are given up.
Result<CsvFile> open_csv_file(CsvEntity entity, std::optional<std::string>& text, std::optional<std::string>& data) {
    if (text.has_value() == data.has_value())
        return std::unexpected(validation_error("передайте файл одним способом: text или data"));
    if (text) return open_csv_import(entity, *std::exchange(text, std::nullopt));
    auto bytes = base64_decode(*data);
    data.reset();
    if (!bytes) return std::unexpected(validation_error(fmt::format("data: не Base64 ({})", bytes.error().message)));
    return open_csv_import_bytes(entity, std::move(*bytes));
}

// A job: the file is decoded and its header read on the job's task before it takes the
// database; its rows are read and checked on a few threads while the rows before them are
// written, all in one transaction, which a cancel undoes whole.
Result<json::Json> import_csv(Ctx& c, const std::string& entity_name, std::optional<std::string>& text,
                              std::optional<std::string>& data, std::optional<std::int64_t> shop_id,
                              std::optional<bool> dry_run) {
    const CsvEntity entity = TRY(parse_csv_entity(entity_name));
    if (entity == CsvEntity::Orders)
        return std::unexpected(
            validation_error("импорт заказов из CSV не поддерживается: используйте импорт журнала (XLSX)"));
    if (text.has_value() == data.has_value())
        return std::unexpected(validation_error("передайте файл одним способом: text или data"));
    c.take();
    TRY(users::require_permission(c.db(), c.user, csv_import_codename(entity)));
    c.release();
    return ops::start_job(
        c, "import_csv",
        [entity, entity_name, shop_id, dry = dry_run.value_or(false), device_id = c.device_id(),
         text = std::move(text), data = std::move(data)](Ctx& jc, JobControl& job) mutable -> Result<json::Json> {
            job.progress(0, 0, "reading");
            CsvFile file = TRY(open_csv_file(entity, text, data));
            TRY(job.check());
            jc.take();
            auto report = TRY(import_csv_file(jc.db(), device_id, entity, entity_name, file, shop_id, dry, &job));
            jc.release();
            release_later(std::move(file.head.rows));
            return ops::job_result(report);
        });
}

}  // namespace

void register_csv_operations(ops::Registry& r) {
    r.add({.name = "export_csv", .access = ops::ReadOnly}, export_csv, ops::arg<std::string>("entity"),
          ops::arg<std::optional<std::int64_t>>("shopId"));
    r.add({.name = "export_csv_template", .access = ops::NoDb}, export_csv_template, ops::arg<std::string>("entity"));
    r.add({.name = "import_csv", .access = ops::NoDb}, import_csv, ops::arg<std::string>("entity"),
          ops::arg<std::optional<std::string>>("text", {}, rec::BulkText),
          ops::arg<std::optional<std::string>>("data", {}, rec::BulkText),
          ops::arg<std::optional<std::int64_t>>("shopId"), ops::arg<std::optional<bool>>("dryRun"));
}

}  // namespace tarvik::exchange
