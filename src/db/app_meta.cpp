/*
 * Reads and writes single text values by key: a key with no row reads as nullopt, distinct from
 * stored empty text, and a write replaces the earlier value.
 */
#include "db/app_meta.h"

namespace tarvik {

Result<std::optional<std::string>> get_app_meta(db::Db& db, std::string_view key) {
    auto st = TRY(db.query("SELECT value FROM app_meta WHERE key = ?1", key));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>{st.col_text(0)};
}

Status set_app_meta(db::Db& db, std::string_view key, std::string_view value) {
    TRY(db.execute(
        "INSERT INTO app_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        value));
    return {};
}

}  // namespace tarvik
