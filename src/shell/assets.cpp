/*
 * Picks the embedded file, with its media type, that answers a request path. Lookups share one
 * hash map, filled from kEmbeddedFiles on first use and unchanged afterwards. The Asset pointers
 * handed out therefore stay valid for as long as the program runs.
 */
#include "shell/assets.h"

#include <string>
#include <unordered_map>

#include "shell/assets_table.h"

namespace tarvik::shell {

// The extension starts at the last dot and case counts: "/app.min.js" gives ".js", while "/A.PNG"
// or a path without a dot ends as a plain byte stream.
std::string_view content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

namespace {
const std::unordered_map<std::string_view, Asset>& table() {
    // Built once even when several threads come first together, and not deleted, so pointers into
    // it outlive static destruction too.
    static const auto* t = [] {
        auto* m = new std::unordered_map<std::string_view, Asset>();
        for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
            const auto& f = kEmbeddedFiles[i];
            std::string_view path(f.path);
            m->emplace(path, Asset{path, std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin)),
                                   content_type_for(path)});
        }
        return m;
    }();
    return *t;
}
}  // namespace

const Asset* find_asset(std::string_view path) {
    auto it = table().find(path);
    return it == table().end() ? nullptr : &it->second;
}

// For "/" this tries "/", "/.html" and then "/index.html": a path already ending in a slash gets
// no second one.
const Asset* lookup_asset(std::string_view path) {
    if (const Asset* a = find_asset(path)) return a;
    std::string p(path);
    if (const Asset* a = find_asset(p + ".html")) return a;
    if (!p.ends_with('/')) p += '/';
    if (const Asset* a = find_asset(p + "index.html")) return a;
    return find_asset("/index.html");
}

}  // namespace tarvik::shell
