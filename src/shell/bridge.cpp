#include "shell/bridge.h"

#include <fmt/format.h>

#include "clients/attachments.h"
#include "core/limits.h"
#include "core/text.h"
#include "core/ui_settings.h"
#include "core/version.h"
#include "platform/opener.h"
#include "state/chosen_files.h"

namespace tarvik::shell {

namespace fs = std::filesystem;

namespace {

// Base64 of the largest attachment, with room for the call's other keys.
constexpr std::size_t kAttachmentCall = static_cast<std::size_t>(clients::kAttachmentLimit + 2) / 3 * 4 + 64 * 1024;

struct CallLimit {
    std::string_view command;
    std::size_t bytes;
};
constexpr CallLimit kLargerCalls[] = {
    {"add_attachment_bytes", kAttachmentCall},
    {"set_ui_settings", kUiSettingsFileLimit},
    // Files of the data exchange, as Base64 or as lists of byte values.
    {"import_csv", kAttachmentCall},
    {"xlsx_journal_preview", kAttachmentCall},
    {"xlsx_journal_import", kAttachmentCall},
};

std::size_t call_limit(std::string_view command) {
    std::size_t most = limits::kBodyBytes;
    for (const auto& c : kLargerCalls)
        if (command.empty() ? c.bytes > most : c.command == command) most = c.bytes;
    return most;
}

}  // namespace

std::optional<AppError> oversized_call(std::string_view command, std::size_t bytes) {
    const std::size_t most = call_limit(command);
    if (bytes <= most) return std::nullopt;
    return validation_error(fmt::format("запрос слишком большой ({} байт, максимум {} байт)", bytes, most))
        .with(err::request_too_large, {{"bytes", bytes}, {"max", most}});
}

OpenerOps desktop_opener() {
    return {platform::open_path, platform::open_url, platform::reveal_in_folder};
}

Bridge::Bridge(std::shared_ptr<Dispatcher> dispatcher, fs::path data_dir, OpenerOps opener)
    : dispatcher_(std::move(dispatcher)), data_dir_(std::move(data_dir)), opener_(std::move(opener)) {}

void Bridge::call(std::string name, std::optional<json::Json> args, std::string window, Respond respond) {
    if (name.starts_with("plugin:")) {
        // Only the main window's own pages reach the shell's facilities.
        if (window != "main") {
            respond(false, json::Json(fmt::format("Command {} not allowed by ACL", name)));
            return;
        }
        plugin_call(name, args ? &*args : nullptr, respond);
        return;
    }
    Call c{name, std::move(args), std::move(window), respond};
    if (!dispatcher_->dispatch(std::move(c))) respond(false, json::Json(command_not_found(name)));
}

bool Bridge::path_allowed(const fs::path& p) const {
    // Resolved first, so "..", links and relative paths cannot step out of the two folders.
    std::error_code ec;
    fs::path target = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) return false;
    fs::path base = fs::weakly_canonical(data_dir_, ec);
    if (ec) return false;
    for (const char* folder : {"exports", "attachments"}) {
        fs::path root = base / folder;
        auto [r_end, t_it] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
        if (r_end == root.end()) return true;
    }
    return false;
}

// The dialog's choice is checked at once, so the page learns a refusal before it asks to attach,
// and kept under a one-time handle: the page gets the handle, the name and the size, never the
// path, and the path road takes nothing else.
void Bridge::choose_attachment(const json::Json* args, const Respond& respond) {
    if (!chooser_) return respond(false, json::Json("Выбор файла доступен только в окне программы"));
    std::string title;
    if (args && args->is_object())
        if (auto it = args->find("title"); it != args->end() && it->is_string()) title = it->get<std::string>();
    if (title.size() > 200 || !is_valid_utf8(title)) title.clear();
    chooser_(std::move(title), [data_dir = data_dir_, respond](std::optional<fs::path> path) {
        if (!path) return respond(true, json::Json(nullptr));
        auto checked = clients::check_chosen_file(data_dir, *path);
        if (!checked) return respond(false, rejection_value(checked.error()));
        clients::ChosenFile out{chosen_files().add(checked->path), checked->file_name, checked->size_bytes};
        json::Json reply;
        json::write_value(reply, out);
        respond(true, std::move(reply));
    });
}

void Bridge::plugin_call(const std::string& name, const json::Json* args, const Respond& respond) {
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (!args || !args->is_object()) return std::nullopt;
        auto it = args->find(key);
        if (it == args->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // Runs one of the opener's calls where it may wait, then answers with its outcome.
    auto open_with = [&](auto launch) {
        auto task = [launch = std::move(launch), respond] {
            const Status s = launch();
            if (s)
                respond(true, json::Json(nullptr));
            else
                respond(false, json::Json(s.error().message));
        };
        if (opener_exec_) return opener_exec_(std::move(task));
        task();
    };
    if (name == "plugin:app|version") return respond(true, json::Json(kVersion));
    if (name == "plugin:event|listen") return respond(true, json::Json(next_event_id_.fetch_add(1)));
    if (name == "plugin:event|unlisten") return respond(true, json::Json(nullptr));
    if (name == "plugin:dialog|choose_attachment") return choose_attachment(args, respond);
    if (name == "plugin:opener|open_path") {
        auto path = text_arg("path");
        if (!path) return respond(false, json::Json("invalid arguments for command open_path: missing required key path"));
        if (!path_allowed(*path)) return respond(false, json::Json(fmt::format("Not allowed to open path {}", *path)));
        return open_with([open = opener_.open_path, p = fs::path(*path)] { return open(p); });
    }
    if (name == "plugin:opener|open_url") {
        auto url = text_arg("url");
        if (!url) return respond(false, json::Json("invalid arguments for command open_url: missing required key url"));
        bool ok = false;
        for (const char* scheme : {"mailto:", "tel:", "http://", "https://"})
            if (url->starts_with(scheme)) ok = true;
        if (!ok) return respond(false, json::Json(fmt::format("Not allowed to open url {}", *url)));
        return open_with([open = opener_.open_url, u = *url] { return open(u); });
    }
    if (name == "plugin:opener|reveal_item_in_dir") {
        std::optional<std::string> path;
        if (args && args->is_object())
            if (auto it = args->find("paths"); it != args->end() && it->is_array() && !it->empty() && (*it)[0].is_string())
                path = (*it)[0].get<std::string>();
        if (!path) return respond(false, json::Json("path doesn't exist"));
        // The same two folders as opening: elsewhere the page could show any file on the disk,
        // or learn whether it exists. The resolved path is the one judged and shown.
        std::error_code ec;
        fs::path target = fs::weakly_canonical(fs::absolute(*path, ec), ec);
        if (ec || !path_allowed(target))
            return respond(false, json::Json(fmt::format("Not allowed to reveal path {}", *path)));
        if (!fs::exists(target, ec)) return respond(false, json::Json("path doesn't exist"));
        return open_with([reveal = opener_.reveal, target] { return reveal(target); });
    }
    respond(false, json::Json(fmt::format("Command {} not allowed by ACL", name)));
}

}  // namespace tarvik::shell
