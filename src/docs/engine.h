#pragma once
// Which browser prints the documents: its state for the print settings, the user's choice kept
// in app_meta (`pdf_browser_path`) and in the application state, and its restoring at start.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record.h"
#include "db/connection.h"

namespace tarvik {
struct AppState;
}

namespace tarvik::docs {

struct PdfEngineStatus {
    bool available = false;
    std::optional<std::string> path;
    std::string source = "none";  // "env": set from outside or chosen; "auto": found on PATH; "none"

    static constexpr auto fields() {
        using R = PdfEngineStatus;
        return rec::fields(rec::field("available", &R::available), rec::field("path", &R::path),
                           rec::field("source", &R::source));
    }
};

// What prints now: TARVIK_CHROME_PATH when it names a regular file, else the chosen browser,
// else the first one found on PATH. Never fails.
PdfEngineStatus detect_browser(const AppState& s);

// The stored choice taken up when it still names a file; a browser found by search is stored.
// `db` is the connection the caller holds; nothing waits on it but the two meta rows.
Result<PdfEngineStatus> pdf_engine_status(const AppState& s, db::Db& db);
// A trimmed path that is not blank must name an executable browser file; blank resets the choice.
Result<PdfEngineStatus> set_pdf_browser_path(const AppState& s, db::Db& db, const std::optional<std::string>& path);
// At start: the stored choice when it names a file, else a browser found on PATH (stored).
// Reports nothing.
void restore_browser_path(const AppState& s);

}  // namespace tarvik::docs
