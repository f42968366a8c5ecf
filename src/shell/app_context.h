#pragma once
// What the desktop shell is built from: the application's identity and its two windows.
#include <optional>
#include <string>
#include <vector>

namespace tarvik::shell {

struct WindowSpec {
    std::string label;
    std::string page;  // relative to the interface's own origin
    std::string title;
    int width = 1280;
    int height = 800;
    std::optional<std::pair<int, int>> min_size;
    bool centered = false;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::vector<WindowSpec> windows;  // created in this order
};

AppContext generate_app_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it, as the
// start of the process does; a thread that cannot be made ends the program.
AppContext generate_app_context_on_start_thread();

}  // namespace tarvik::shell
