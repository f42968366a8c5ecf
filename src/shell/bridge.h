#pragma once
// Where every call from the page arrives, whichever transport carried it: the shell's own
// facilities ("plugin:…", main window only), then the command dispatcher.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "shell/dispatcher.h"

namespace tarvik::shell {

// What the shell's facilities do on this desktop; tests replace them.
struct OpenerOps {
    std::function<Status(const std::filesystem::path&)> open_path;
    std::function<Status(const std::string&)> open_url;
    std::function<Status(const std::filesystem::path&)> reveal;
};
OpenerOps desktop_opener();

// The window's own file dialog, titled in the interface's language: it answers once, on the
// window's thread, with the chosen path or none when the user cancelled.
using FileChooser =
    std::function<void(std::string title, std::function<void(std::optional<std::filesystem::path>)> done)>;

// The refusal of a call whose JSON text weighs `bytes`, or nothing when it may be carried: the
// REST body limit, more for the commands that carry files and pictures. An empty command (not
// yet read from the text) is held against the largest limit.
std::optional<AppError> oversized_call(std::string_view command, std::size_t bytes);

class Bridge {
public:
    Bridge(std::shared_ptr<Dispatcher> dispatcher, std::filesystem::path data_dir, OpenerOps opener);

    // Answers through `respond`, exactly once, possibly later and from another thread.
    void call(std::string name, std::optional<json::Json> args, std::string window, Respond respond);
    // Only the desktop window has a file dialog; set before the first call. Without one (serve
    // mode) the page's request for it is refused.
    void set_file_chooser(FileChooser chooser) { chooser_ = std::move(chooser); }
    const std::shared_ptr<AppState>& state() const { return dispatcher_->state(); }
    // Where the opener's calls run: starting a viewer or asking the file manager over D-Bus
    // may take seconds, which neither the window's thread nor an I/O thread may spend. Without
    // one they run on the calling thread.
    void set_opener_executor(Executor executor) { opener_exec_ = std::move(executor); }

private:
    void plugin_call(const std::string& name, const json::Json* args, const Respond& respond);
    bool path_allowed(const std::filesystem::path& p) const;
    void choose_attachment(const json::Json* args, const Respond& respond);

    std::shared_ptr<Dispatcher> dispatcher_;
    std::filesystem::path data_dir_;
    OpenerOps opener_;
    FileChooser chooser_;
    Executor opener_exec_;
    std::atomic<std::int64_t> next_event_id_{1};
};

}  // namespace tarvik::shell
