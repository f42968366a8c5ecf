#pragma once
// Printing HTML to PDF with a Chromium-family browser started headless, once per document.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_fwd.h"

namespace tarvik {
struct AppState;
}

namespace tarvik::docs {

// The first browser executable found on PATH: Chromium, then Chrome, then Edge names.
std::optional<std::string> find_browser();

// The browser the user chose in the print settings, kept in the state (not the environment);
// the empty text clears it.
void set_chosen_browser(const AppState& s, std::string path);
std::optional<std::string> chosen_browser(const AppState& s);

// The browser that prints and where it comes from: the user's choice when it names a regular
// file ("chosen"), else TARVIK_CHROME_PATH when it names one ("env"), else `find_browser`
// ("auto").
struct BrowserPick {
    std::string path;
    std::string_view source;
};
std::optional<BrowserPick> pick_browser(const AppState& s);
std::optional<std::string> browser_path(const AppState& s);

// Whether the file may be chosen as the printing browser: an executable regular file whose name
// is a browser's (chromium, chromium-browser, google-chrome, google-chrome-stable, chrome,
// msedge, microsoft-edge …). The refusal text otherwise.
std::optional<std::string> check_browser_file(const std::string& path);

// The leading number of the browser's "--version" output, probed with a time limit; none when
// it cannot be told.
std::optional<std::uint32_t> browser_major_version(const std::string& browser);
std::optional<std::uint32_t> browser_major_version_within(const std::string& browser, std::chrono::milliseconds limit);

// The file URL of a path (RFC 8089): "file://" and the absolute path, percent-encoded except
// for unreserved characters and "/".
std::string file_url(const std::filesystem::path& path);

struct PrintLimits {
    std::chrono::milliseconds print{30'000};
    std::chrono::milliseconds probe{5'000};
    // Asked about every 100 ms while the browser prints; true stops it (its group killed) and
    // the print fails with kPrintCancelled.
    std::function<bool()> cancelled = {};
};
inline constexpr std::string_view kPrintCancelled = "печать отменена";
// The beginnings of the print's failures, which docs/print_errors tells apart.
inline constexpr std::string_view kRenderFailed = "Ошибка рендеринга PDF: ";
inline constexpr std::string_view kNoBrowserToPrint = "Для печати PDF нужен Google Chrome или Microsoft Edge (Chromium).";
inline constexpr std::string_view kPrintTimedOut = "Печать PDF не завершилась за ";
inline constexpr std::string_view kTemplateMissing = "Шаблон ";
inline constexpr std::string_view kRequisitesMissing = "Не заполнены реквизиты торговой точки или организации";
inline constexpr std::string_view kOrderWithoutLines = "У заказа №";
inline constexpr std::string_view kOrderWithoutLinesEnd = " нет позиций";
inline constexpr std::string_view kOrderMissing = "Заказ №";
inline constexpr std::string_view kOrderMissingEnd = " не найден";

// One run of the browser printing `html` into `pdf`, in its own process group, killed as a
// group when it overstays. The PDF bytes, or a plain refusal in the user's words.
Result<std::string> run_browser_print(const std::string& browser,
                                      const std::filesystem::path& print_dir,
                                      const std::filesystem::path& html,
                                      const std::filesystem::path& pdf, bool legacy,
                                      const PrintLimits& limits = {});

// Renders the template with the context and prints it; "Ошибка рендеринга PDF: …" for every
// failure but the template's own error. Must not run with the database held.
Result<std::string> render_html_to_pdf(const AppState& s, std::string_view tpl,
                                       const json::Json& context, std::string_view name,
                                       const PrintLimits& limits = {});
// The same for HTML already rendered.
Result<std::string> print_html_to_pdf(const AppState& s, std::string_view html,
                                      const PrintLimits& limits = {});

}  // namespace tarvik::docs
