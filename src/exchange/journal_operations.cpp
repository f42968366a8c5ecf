// The sales-journal commands. They run on the pool, off the page's serial thread, and read the
// workbook with no connection held; the import takes the database only to write, and a writing
// import needs the rights to create orders and clients (a dry run only somebody signed in).
#include "exchange/journal_operations.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "exchange/journal.h"
#include "exchange/journal_import.h"
#include "ops/job.h"
#include "ops/operation.h"
#include "users/permissions.h"

namespace tarvik::exchange {

namespace {

using ops::Ctx;

constexpr unsigned kOffLock = ops::SignedIn | ops::NoDb;
constexpr std::string_view kCreateOrder = "order:create";

struct BytesParam {
    using Value = std::vector<std::uint8_t>;
    std::string_view key;
    Result<Value> command(const ops::Args& a) const { return a.bytes(key); }
    Result<Value> rest(const ops::RestRequest&) const { return Value{}; }
};

struct ConfigParam {
    using Value = XlsxJournalImportConfig;
    std::string_view key = "cfg";
    Result<Value> command(const ops::Args& a) const {
        auto v = TRY(a.value(key));
        auto cfg = read_journal_config(v);
        if (!cfg) return std::unexpected(a.type_error(key, cfg.error().message));
        return cfg;
    }
    Result<Value> rest(const ops::RestRequest&) const { return Value{}; }
};

}  // namespace

void register_journal_operations(ops::Registry& r) {
    r.add({.name = "xlsx_journal_presets", .access = kOffLock}, [](Ctx&) { return Result<json::Json>(journal_presets_json()); });
    r.add({.name = "xlsx_journal_preview", .access = kOffLock, .mode = ops::Mode::Slow},
          [](Ctx&, const std::vector<std::uint8_t>& bytes, const std::string& slug,
             const std::optional<std::string>& sheet) { return journal_preview(bytes, slug, sheet); },
          BytesParam{"bytes"}, ops::arg<std::string>("presetSlug"), ops::arg<std::optional<std::string>>("activeSheet"));
    // A job: the workbook is read and grouped with no connection held, then written in one
    // transaction, which a cancel undoes whole.
    r.add({.name = "xlsx_journal_import", .access = kOffLock, .mode = ops::Mode::Slow},
          [](Ctx& c, XlsxJournalImportConfig& cfg) -> Result<json::Json> {
              if (trim_white(cfg.sheet).empty()) return std::unexpected(validation_error("не указан лист журнала для импорта"));
              if (!cfg.dry_run) {
                  c.take();
                  TRY(users::require_permission(c.db(), c.user, kCreateOrder));
                  // The orders' clients are matched or made with them.
                  TRY(users::require_permission(c.db(), c.user, "client:create"));
                  c.release();
              }
              return ops::start_job(c, "xlsx_journal_import",
                                    [cfg = std::move(cfg)](Ctx& jc, JobControl& job) mutable -> Result<json::Json> {
                                        job.progress(0, 0, "reading");
                                        auto prepared = TRY(prepare_journal(cfg));
                                        std::vector<std::uint8_t>().swap(cfg.bytes);
                                        TRY(job.check());
                                        jc.take();
                                        auto report = TRY(write_journal(jc.db(), std::move(prepared), &job));
                                        jc.release();
                                        return report_json(report);
                                    });
          },
          ConfigParam{});
}

}  // namespace tarvik::exchange
