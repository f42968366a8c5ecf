#pragma once
// Which browser prints the documents: its state for the print settings, the user's choice kept
// in app_meta (`pdf_browser_path`, with `pdf_browser_found` marking one the program found
// itself) and in the application state, and its restoring at start. The user's choice comes
// first, then TARVIK_CHROME_PATH, then the search on PATH.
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
    std::string source = "none";  // "chosen": the user's; "env": TARVIK_CHROME_PATH; "auto": found on PATH; "none"

    static constexpr auto fields() {
        using R = PdfEngineStatus;
        return rec::fields(rec::field("available", &R::available), rec::field("path", &R::path),
                           rec::field("source", &R::source));
    }
};

// What prints now: the chosen browser when it names a regular file, else TARVIK_CHROME_PATH when
// it names one, else the first one found on PATH. Never fails.
PdfEngineStatus detect_browser(const AppState& s);

// The stored choice taken up when it still names a browser; a browser found by search is stored
// as found, not as a choice.
// `db` is the connection the caller holds; nothing waits on it but the two meta rows.
Result<PdfEngineStatus> pdf_engine_status(const AppState& s, db::Db& db);
// A trimmed path that is not blank must name an executable browser file and becomes the choice;
// blank resets it, so the environment and then the search decide again.
Result<PdfEngineStatus> set_pdf_browser_path(const AppState& s, db::Db& db, const std::optional<std::string>& path);
// At start: the stored choice when it names a browser; with nothing stored, a browser found on
// PATH (stored as found).
// Reports nothing.
void restore_browser_path(const AppState& s);

}  // namespace tarvik::docs
