/*
 * Runs the GTK main loop and carries traffic between the web pages and the bridge. A page posts to
 * the "ipc" handler, on_message checks the request and passes it to the bridge, and the answer
 * returns to the page through on_gtk_thread. In the other direction DesktopHandle finds a window
 * by its label and runs a script or a window operation on it. Both sides rely on g_desktop, which
 * run_desktop points at its own local object before building the windows and clears once the loop
 * has ended.
 */
#include "desktop/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "shell/assets.h"

namespace tarvik::desktop {

namespace {

struct Window {
    std::string label;
    // Null once close_window has closed the window; the entry itself stays in the list.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

struct Desktop {
    std::shared_ptr<shell::Bridge> bridge;
    // Must not reallocate once views exist: each view's message handler keeps a raw pointer to its
    // entry's label text.
    std::vector<Window> windows;
};

Desktop* g_desktop = nullptr;  // the one desktop of the process, touched on the GTK thread only

// Runs `fn` on the GTK thread; the callers are worker threads answering calls.
void on_gtk_thread(std::function<void()> fn) {
    // The callable moves to the heap because it may run after this function has returned; GLib's
    // destroy notify below deletes it after the run.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // One run per call: the source is removed, which also triggers the delete.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Gives null for an unknown label, for a window closed through close_window and after the loop has
// ended, so queued work that arrives late simply does nothing.
Window* window_by_label(std::string_view label) {
    if (!g_desktop) return nullptr;
    for (auto& w : g_desktop->windows)
        if (w.label == label && w.window) return &w;
    return nullptr;
}

class DesktopHandle : public AppHandle {
public:
    // Reaches the main window only. The script tests for the page's hook first, so an event sent
    // before the page has installed it is dropped without a script error. Invalid UTF-8 in the
    // payload is replaced, where the default dump would throw. Event "x" with payload {"a":1}
    // becomes window.__tarvikEvent && window.__tarvikEvent("x",{"a":1}).
    void emit(std::string_view event, const json::Json& payload) override {
        std::string script = "window.__tarvikEvent && window.__tarvikEvent(" + json::Json(event).dump() + "," +
                             payload.dump(-1, ' ', false, json::Json::error_handler_t::replace) + ")";
        on_gtk_thread([script] {
            if (Window* w = window_by_label("main"))
                webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        });
    }
    bool close_window(std::string_view label) override {
        // The view's text may be gone by the time the task runs, so the task owns a copy.
        std::string l(label);
        on_gtk_thread([l] {
            if (Window* w = window_by_label(l)) {
                GtkWidget* win = w->window;
                // Cleared before the destroy, whose handlers run synchronously: from here on
                // lookups no longer find this window.
                w->window = nullptr;
                w->view = nullptr;
                gtk_widget_destroy(win);
                log_debug("window {} closed", l);
            }
        });
        // Answers by name alone, without waiting for the GTK thread: true means the label is a
        // known one, not that a window was open.
        return label == "main" || label == "splashscreen";
    }
    bool show_window(std::string_view label) override {
        std::string l(label);
        on_gtk_thread([l] {
            if (Window* w = window_by_label(l)) {
                gtk_widget_show_all(w->window);
                log_debug("window {} shown", l);
            }
        });
        return label == "main";
    }
    bool focus_window(std::string_view label) override {
        std::string l(label);
        on_gtk_thread([l] {
            if (Window* w = window_by_label(l)) gtk_window_present(GTK_WINDOW(w->window));
        });
        return label == "main";
    }
};

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A missing or empty path asks for the root asset.
    const shell::Asset* a = shell::lookup_asset(path && *path ? path : "/");
    if (!a) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes live in the program's read-only data for its whole run: no copy needed.
    GInputStream* stream = g_memory_input_stream_new_from_data(a->bytes.data(), static_cast<gssize>(a->bytes.size()), nullptr);
    // WebKit wants the bare MIME type here, so parameters are cut off: "text/html; charset=utf-8"
    // becomes "text/html".
    std::string type(a->content_type);
    if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(a->bytes.size()), type.c_str());
    g_object_unref(stream);
}

// Both pointers are owned references, taken in on_message and released by the task that delivers
// the answer. The struct has no destructor to release them, so an answer has to be given exactly
// once.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Handles one request from a page, of the form {"cmd": text, "args": value}. Each path returns
// TRUE, which tells WebKit that the reply is taken over and may come later; refusals use the same
// respond as real answers.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user_data) {
    const char* label = static_cast<const char*>(user_data);
    // The result can be null for a value that JSON cannot express; it is then treated as empty
    // text.
    char* text = jsc_value_to_json(value, 0);
    std::string body = text ? text : "";
    g_free(text);
    // Text heavier than any call may be is not parsed at all.
    auto msg = shell::oversized_call({}, body.size()) ? std::expected<json::Json, json::ReadError>(json::Json())
                                                      : json::parse_strict(body);
    auto pending = std::make_shared<PendingReply>(PendingReply{webkit_script_message_reply_ref(reply),
                                                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    // May be called from any thread: the envelope is built on the caller's, while the JavaScript
    // value is made and the references are dropped on the GTK thread.
    auto respond = [pending](bool ok, shell::Reply v) {
        on_gtk_thread([pending, envelope = std::move(v).envelope(ok)] {
            JSCValue* result = jsc_value_new_from_json(pending->context, envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
        });
    };
    // The command is not known yet, so this check uses an empty name. It must come before msg is
    // examined, because for an oversized body msg holds only a null placeholder and not a parse
    // result.
    if (auto too_large = shell::oversized_call({}, body.size())) {
        respond(false, shell::rejection_value(*too_large));
        return TRUE;
    }
    // Too deep nesting is reported with its own message; other malformed input gets the general
    // answer below.
    if (!msg && json::is_depth_fault(msg.error())) {
        respond(false, json::Json{{"message", msg.error()}});
        return TRUE;
    }
    if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
        respond(false, json::Json("bridge request expected"));
        return TRUE;
    }
    std::string cmd = (*msg)["cmd"].get<std::string>();
    // Second size check, now against the limit for this particular command.
    if (auto too_large = shell::oversized_call(cmd, body.size())) {
        respond(false, shell::rejection_value(*too_large));
        return TRUE;
    }
    // Absent and null arguments both reach the bridge as an empty object; any other value is
    // passed on as it is.
    std::optional<json::Json> args = json::Json::object();
    if (auto it = msg->find("args"); it != msg->end() && !it->is_null()) args = *it;
    log_debug("call {} from {}", cmd, label);
    g_desktop->bridge->call(std::move(cmd), std::move(args), label, respond);
    return TRUE;
}

// The window's own file dialog, for the page's request to choose a file to attach: the chosen
// path goes to the bridge, never to the page.
void choose_file(const std::string& title, std::function<void(std::optional<std::filesystem::path>)> done) {
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    // May be null if the main window is closed; the dialog then opens without a parent.
    Window* main = window_by_label("main");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), main ? GTK_WINDOW(main->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto on_response = +[](GtkNativeDialog* d, gint response, gpointer p) {
        std::optional<std::filesystem::path> chosen;
        // Any other response, such as cancel, leaves the choice empty, and the callback is still
        // called with it.
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                chosen = std::filesystem::path(name);
                g_free(name);
            }
        }
        (*static_cast<Done*>(p))(std::move(chosen));
        // Drops the reference taken at creation. When the dialog goes, its signal closure goes too
        // and deletes the callback, so the callback must have run before this.
        g_object_unref(d);
    };
    // The callback is heap-allocated because the dialog answers after choose_file has returned;
    // the closure owns it.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)),
                          +[](gpointer p, GClosure*) { delete static_cast<Done*>(p); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those on responses, stay with WebKit's default. The check also
    // guards the cast below, which is valid only for navigation and new-window decisions.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    // The windows only ever show the embedded interface; a dropped file or a link elsewhere
    // must not replace it.
    if (uri && std::string_view(uri).starts_with(std::string(kScheme) + "://") &&
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    // Reached by foreign addresses and by every request for a new window, even one for the
    // application's own scheme.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The label is stored as a raw pointer in the signal connection, so it must outlive the view. The
// returned view has a floating reference, which the container takes over when the view is added.
WebKitWebView* make_view(WebKitWebContext* ctx, const char* label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_message),
                     const_cast<char*>(label));
    // The context and content manager can be set only at construction, hence g_object_new with
    // properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The variable's presence is what counts: even an empty value turns the developer tools on.
    webkit_settings_set_enable_developer_extras(settings, std::getenv("TARVIK_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    return view;
}

}  // namespace

bool display_available() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x && *x) || (w && *w);
}

int run_desktop(const shell::AppContext& context, std::shared_ptr<shell::Bridge> bridge,
                const std::filesystem::path& data_dir, std::function<void(std::shared_ptr<AppHandle>)> on_ready) {
    // The checking variant returns false without a display, where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "tarvik: cannot open the display\n");
        return 1;
    }
    Desktop desktop;
    desktop.bridge = std::move(bridge);
    g_desktop = &desktop;
    // The bridge may ask from a worker thread, so the dialog is opened through on_gtk_thread.
    desktop.bridge->set_file_chooser(
        [](std::string title, std::function<void(std::optional<std::filesystem::path>)> done) {
            on_gtk_thread([title = std::move(title), done = std::move(done)]() mutable {
                choose_file(title, std::move(done));
            });
        });

    // The web view's storage and cache live under the data directory, so page data persists
    // between runs.
    std::string web_data = (data_dir / "webview").string();
    std::string web_cache = (data_dir / "webview-cache").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                    "base-cache-directory", web_cache.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Registered as secure, the embedded pages are not treated as insecure content; registered for
    // CORS, the scheme can be the target of cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);

    std::string base = std::string(kScheme) + "://app/";
    // Reserves room for all windows up front: growth would move the entries and leave the label
    // pointers given to make_view dangling.
    desktop.windows.reserve(context.windows.size());
    for (const auto& spec : context.windows) {
        Window& w = desktop.windows.emplace_back(Window{spec.label});
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gw = GTK_WINDOW(w.window);
        gtk_window_set_title(gw, spec.title.c_str());
        gtk_window_set_default_size(gw, spec.width, spec.height);
        gtk_window_set_decorated(gw, spec.decorated);
        gtk_window_set_resizable(gw, spec.resizable);
        gtk_window_set_keep_above(gw, spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
        if (spec.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
        if (spec.min_size) {
            GdkGeometry geo{};
            geo.min_width = spec.min_size->first;
            geo.min_height = spec.min_size->second;
            gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
        }
        w.view = make_view(ctx, w.label.c_str());
        gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(w.view));
        webkit_web_view_load_uri(w.view, (base + spec.page).c_str());
        if (spec.visible) {
            gtk_widget_show_all(w.window);
        } else {
            gtk_widget_realize(w.window);  // the page loads and runs while the window is hidden
            gtk_widget_show(GTK_WIDGET(w.view));
        }
    }
    // Closing the main window ends the application.
    if (Window* main = window_by_label("main"))
        g_signal_connect(main->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

    // GLib delivers these signals through the main loop and not in signal context, so calling GTK
    // here is allowed.
    auto quit = +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, nullptr);
    g_unix_signal_add(SIGTERM, quit, nullptr);

    auto handle = std::make_shared<DesktopHandle>();
    on_gtk_thread([on_ready, handle] { on_ready(handle); });
    // Blocks until gtk_main_quit, called by the main window's destroy handler or by a signal.
    gtk_main();
    // The desktop object is local to this function, so the global pointer must be cleared before
    // it goes out of scope.
    g_desktop = nullptr;
    g_object_unref(ctx);
    return 0;
}

}  // namespace tarvik::desktop
