#pragma once
// The journal import: a sheet's rows prepared into checked groups without the database, then
// written in one transaction (each group in a savepoint of its own) or, for a dry run, written
// and rolled back, so the report says exactly what the import would do.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"
#include "db/connection.h"
#include "exchange/journal.h"
#include "exchange/journal_rows.h"
#include "state/jobs.h"

namespace tarvik::exchange {

struct JournalImportReport {
    std::string journal, sheet;
    std::int64_t shop_id = 0;
    bool dry_run = true;
    JournalGrouping grouping_rule = JournalGrouping::ByDoc;
    std::uint64_t total_rows = 0, imported_rows = 0;
    std::vector<ImportRowError> errors;
    std::uint64_t clients_created = 0, clients_matched = 0, products_created = 0, products_matched = 0,
                  orders_created = 0, order_items = 0, skipped_duplicates = 0;
};
json::Json report_json(const JournalImportReport& r);

// What the database half needs: the valid groups, the errors so far and the counters.
struct PreparedJournal {
    std::string device_id;  // "import:journal:<slug>"
    std::string preset_slug, sheet;
    std::int64_t shop_id = 0;
    bool dry_run = true;
    JournalGrouping applied = JournalGrouping::ByDoc;
    std::uint64_t total_rows = 0;
    std::vector<JournalGroup> groups;
    std::vector<ImportRowError> errors;
};

// Reads, parses, groups and checks; no database. The sheet name is trimmed here.
Result<PreparedJournal> prepare_journal(const XlsxJournalImportConfig& cfg, const WorkbookLimits& limits = {});

// Writes the prepared groups on the connection, which the caller holds for the whole call, in
// one transaction; with a job, it reports the groups written and a cancel undoes them all.
Result<JournalImportReport> write_journal(db::Db& db, PreparedJournal prepared, JobControl* job = nullptr);

// Both halves in turn.
Result<JournalImportReport> import_journal_rows(db::Db& db, const XlsxJournalImportConfig& cfg);

}  // namespace tarvik::exchange
