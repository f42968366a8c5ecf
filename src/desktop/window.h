#pragma once
// The desktop shell: a GTK splash window and main window, each with a web view that loads the
// embedded interface from the application's own URI scheme and talks to the bridge.
#include <functional>
#include <memory>

#include "state/app_state.h"
#include "shell/app_context.h"
#include "shell/bridge.h"

namespace tarvik::desktop {

inline constexpr const char* kScheme = "tarvik-ui";

// True when a display is there to open windows on.
bool display_available();

// Builds both windows, hands the application handle to `on_ready` once the event loop runs,
// and returns when the main window has closed (or on SIGINT/SIGTERM).
int run_desktop(const shell::AppContext& context, std::shared_ptr<shell::Bridge> bridge,
                const std::filesystem::path& data_dir, std::function<void(std::shared_ptr<AppHandle>)> on_ready);

}  // namespace tarvik::desktop
