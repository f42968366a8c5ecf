// GIO is part of the desktop stack the window already needs, so the opener lives with the shell.
#include <gio/gio.h>

#include <fmt/format.h>

#include "platform/opener.h"

namespace tarvik::platform {

namespace {
Status launch_uri(const char* uri) {
    // GIO fills err only when the launch fails. Its text is copied into msg before g_error_free
    // releases it, and becomes the message of the Io failure.
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return fail(ErrorKind::Io, msg);
    }
    return {};
}

// GIO builds the URI, so blanks and other special characters in the path come out percent-encoded.
// Both the GFile and the C string belong to this function, hence the copy into out before they are
// released.
std::string file_uri(const std::filesystem::path& p) {
    GFile* f = g_file_new_for_path(p.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}
}  // namespace

Status open_path(const std::filesystem::path& path) { return launch_uri(file_uri(path).c_str()); }

Status open_url(const std::string& url) { return launch_uri(url.c_str()); }

Status reveal_in_folder(const std::filesystem::path& path) {
    // The file manager's own interface selects the file; without one, open the folder.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
        // The second nullptr ends the list: "^as" in the format below reads strings until it meets
        // one.
        const char* uris[] = {nullptr, nullptr};
        std::string uri = file_uri(path);
        uris[0] = uri.c_str();
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowItems",
                                                  g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  3000, nullptr, nullptr);
        g_object_unref(bus);
        if (r) {
            g_variant_unref(r);
            return {};
        }
    }
    // err is set only when no session bus was found. A failed ShowItems call passes no error
    // pointer and simply falls through to opening the folder.
    if (err) g_error_free(err);
    return open_path(path.parent_path());
}

}  // namespace tarvik::platform
