#pragma once
// The one-off import of the earlier server edition's SQLite database: its business tables are
// copied by a fixed map into this installation, each row with fresh replication columns, so
// they synchronise like rows written here. The old file is opened read-only and defensively,
// and only into an installation that holds no business rows and knows no peers; local users
// stay, the old users are added inactive, without roles, under new ids.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"
#include "state/jobs.h"

namespace tarvik::exchange {

// A column of the old table and the column of ours it fills: one name where both are the same.
struct LegacyColumn {
    std::string_view from, to;
    constexpr LegacyColumn() = default;
    constexpr LegacyColumn(const char* same) : from(same), to(same) {}
    constexpr LegacyColumn(std::string_view old_name, std::string_view name) : from(old_name), to(name) {}
};
struct LegacyTable {
    std::string_view from, to;
    std::vector<LegacyColumn> columns;
    std::string_view time_column;  // empty: none
};
// The 18 tables in copy order (parents before children), each column it fills checked against
// the declaration of the record stored in its table.
extern const std::vector<LegacyTable> kLegacyTableMap;
// The device id the copied rows carry.
inline constexpr std::string_view kLegacyDeviceId = "import:legacy";

struct LegacyTableRows {
    std::string table;
    std::int64_t rows = 0;
    static constexpr auto fields() {
        return rec::fields(rec::field("table", &LegacyTableRows::table), rec::field("rows", &LegacyTableRows::rows));
    }
};

struct LegacyImportReport {
    std::string source_path;
    std::vector<LegacyTableRows> tables;
    std::int64_t total_rows = 0;
    static constexpr auto fields() {
        using R = LegacyImportReport;
        return rec::fields(rec::field("source_path", &R::source_path), rec::field("tables", &R::tables),
                           rec::field("total_rows", &R::total_rows));
    }
};

// Refuses a path that is not absolute, a missing file ("файл базы не найден: {}"), a file that
// is not a sound SQLite database, and an installation that already holds business rows or
// peers (`has_peers`). All in one transaction: any failure leaves the local data as it was, and
// so does a cancel of its job, which hears of each table copied.
Result<LegacyImportReport> import_legacy_db(db::Db& db, const std::filesystem::path& source, bool has_peers,
                                            JobControl* job = nullptr);

// At start-up, before anything else uses the connection: once, from TARVIK_LEGACY_DB when it
// names an absolute path, unless `import_done` is set. Silent: start-up goes on in every case.
void startup_legacy_import(db::Db& db, bool has_peers);

}  // namespace tarvik::exchange
