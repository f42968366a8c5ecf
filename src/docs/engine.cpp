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
    if (const char* env = std::getenv("TARVIK_CHROME_PATH"); env && names_file(env))
        return PdfEngineStatus{true, repair_utf8(env), "env"};
    if (auto chosen = chosen_browser(s); chosen && names_file(*chosen))
        return PdfEngineStatus{true, repair_utf8(*chosen), "env"};
    if (auto found = find_browser()) return PdfEngineStatus{true, repair_utf8(*found), "auto"};
    return PdfEngineStatus{};
}

Result<PdfEngineStatus> pdf_engine_status(const AppState& s, db::Db& db) {
    auto stored = TRY(get_app_meta(db, meta_keys::kPdfBrowserPath));
    if (stored) {
        std::string path = trim_white(*stored);
        if (names_file(path) && !check_browser_file(path)) set_chosen_browser(s, path);
    }
    PdfEngineStatus status = detect_browser(s);
    if (status.source == "auto" && status.path) TRY(set_app_meta(db, meta_keys::kPdfBrowserPath, *status.path));
    return status;
}

Result<PdfEngineStatus> set_pdf_browser_path(const AppState& s, db::Db& db, const std::optional<std::string>& path) {
    const std::string trimmed = path ? trim_white(*path) : std::string();
    if (trimmed.empty()) {
        TRY(set_app_meta(db, meta_keys::kPdfBrowserPath, ""));
        set_chosen_browser(s, "");
        return detect_browser(s);
    }
    if (auto refused = check_browser_file(trimmed)) return std::unexpected(validation_error(*refused));
    TRY(set_app_meta(db, meta_keys::kPdfBrowserPath, trimmed));
    set_chosen_browser(s, trimmed);
    return detect_browser(s);
}

void restore_browser_path(const AppState& s) {
    std::string stored;
    {
        auto conn = lock_db(s);
        if (auto v = get_app_meta(*conn, meta_keys::kPdfBrowserPath); v && *v) stored = trim_white(**v);
    }
    if (!stored.empty()) {
        // A stale choice is left for the status to replace; no search at start.
        if (names_file(stored) && !check_browser_file(stored)) set_chosen_browser(s, stored);
        return;
    }
    if (auto found = find_browser()) {
        set_chosen_browser(s, *found);
        auto conn = lock_db(s);
        (void)set_app_meta(*conn, meta_keys::kPdfBrowserPath, *found);
    }
}

}  // namespace tarvik::docs
