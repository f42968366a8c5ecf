#pragma once
// The web interface compiled into the program.
#include <string_view>

namespace tarvik::shell {

struct Asset {
    std::string_view path;
    std::string_view bytes;
    std::string_view content_type;
};

// The file for a request path; a path naming no file falls back to path + ".html", then
// path + "/index.html", then the page frame, so every unknown path shows the interface.
// Null only when the frame itself is missing.
const Asset* lookup_asset(std::string_view path);
// The exact file, without fallbacks.
const Asset* find_asset(std::string_view path);

std::string_view content_type_for(std::string_view path);

}  // namespace tarvik::shell
