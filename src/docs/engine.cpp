#include "docs/engine.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "db/app_meta.h"
#include "docs/printing.h"
#include "state/app_state.h"

namespace tarvik::docs {

namespace {

bool names_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

PdfEngineStatus detect_browser(const AppState& s) {
    auto pick = pick_browser(s);
    if (!pick) return PdfEngineStatus{};
    return PdfEngineStatus{true, repair_utf8(pick->path), std::string(pick->source)};
}

namespace {

// The stored user's choice, taken up when it still names a browser. A path the program found
// itself is left to the search, so the environment stays before it.
Status take_up_stored_choice(const AppState& s, db::Db& db) {
    auto stored = TRY(get_app_meta(db, meta_keys::kPdfBrowserPath));
    if (!stored) return {};
    const std::string path = trim_white(*stored);
    if (path.empty()) return {};
    if (TRY(get_app_meta(db, meta_keys::kPdfBrowserFound)).value_or("") == "1") return {};
    // A stale choice is left stored for the user to replace.
    if (names_file(path) && !check_browser_file(path)) set_chosen_browser(s, path);
    return {};
}

Status store_path(db::Db& db, std::string_view path, bool found) {
    TRY(set_app_meta(db, meta_keys::kPdfBrowserPath, path));
    return set_app_meta(db, meta_keys::kPdfBrowserFound, found ? "1" : "");
}

}  // namespace

Result<PdfEngineStatus> pdf_engine_status(const AppState& s, db::Db& db) {
    TRY(take_up_stored_choice(s, db));
    PdfEngineStatus status = detect_browser(s);
    if (status.source == "auto" && status.path) TRY(store_path(db, *status.path, true));
    return status;
}

Result<PdfEngineStatus> set_pdf_browser_path(const AppState& s, db::Db& db, const std::optional<std::string>& path) {
    const std::string trimmed = path ? trim_white(*path) : std::string();
    if (trimmed.empty()) {
        TRY(store_path(db, "", false));
        set_chosen_browser(s, "");
        return detect_browser(s);
    }
    if (auto refused = check_browser_file(trimmed)) return std::unexpected(validation_error(*refused));
    TRY(store_path(db, trimmed, false));
    set_chosen_browser(s, trimmed);
    return detect_browser(s);
}

void restore_browser_path(const AppState& s) {
    bool stored = false;
    {
        auto conn = lock_db(s);
        if (auto v = get_app_meta(*conn, meta_keys::kPdfBrowserPath); v && *v) stored = !trim_white(**v).empty();
        // A read error counts as nothing stored.
        if (stored) (void)take_up_stored_choice(s, *conn);
    }
    // No search at start once something is stored.
    if (stored) return;
    if (auto found = find_browser()) {
        auto conn = lock_db(s);
        (void)store_path(*conn, *found, true);
    }
}

}  // namespace tarvik::docs
