/*
 * Fills in the application's identity and the specs of a splash and a main window, either on the
 * calling thread or through a short-lived worker running the same builder.
 */
#include "shell/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "core/version.h"
#include "platform/paths.h"

namespace tarvik::shell {

AppContext generate_app_context() {
    AppContext c;
    c.product_name = kProductName;
    c.identifier = platform::kAppIdentifier;
    c.version = kVersion;
    WindowSpec splash;
    splash.label = "splashscreen";
    splash.page = "splashscreen.html";
    splash.title = kProductName;
    splash.centered = true;
    splash.resizable = false;
    splash.decorated = false;
    splash.always_on_top = true;
    splash.skip_taskbar = true;
    WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    main.title = kProductName;
    main.min_size = std::pair{1024, 700};
    main.visible = false;  // shown by close_splashscreen
    // The splash goes first because windows are created in list order; main keeps the default 1280
    // by 800 size.
    c.windows = {splash, main};
    return c;
}

AppContext generate_app_context_on_start_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    AppContext out;
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthreads needs;
    // the result travels through the pointer to `out`.
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            *static_cast<AppContext*>(p) = generate_app_context();
            return nullptr;
        },
        &out);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    // The join must precede the return: until then the worker may still be writing to `out`.
    pthread_join(thread, nullptr);
    return out;
}

}  // namespace tarvik::shell
