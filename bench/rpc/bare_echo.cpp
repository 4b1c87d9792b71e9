/*
 * Measures the cheapest round trip a WebKitGTK page can make, as a floor to compare real page
 * calls against. `run_bare_echo` builds a web view whose content manager has the handler "echo",
 * wires `on_echo` to it with the view as its data, loads the page and runs a GLib main loop. A 20
 * ms timeout runs `check_finished`, which asks the caller's predicate through a `Watch` on the
 * stack and quits the loop once it is true. Afterwards the window is destroyed and any pending
 * events are drained before returning.
 */
#include "bare_echo.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/gpu.h"

namespace reelvane::bench {

namespace {

// The message text is pasted in unquoted, so it must be a JavaScript expression; the page posts
// `JSON.stringify(payload)`, which becomes an object literal argument.
void on_echo(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string script = std::string("window.__bareEcho(") + text + ")";
    g_free(text);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

struct Watch {
    const std::function<bool()>* finished;
    GMainLoop* loop;
};

gboolean check_finished(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (!(*watch->finished)()) return G_SOURCE_CONTINUE;
    g_main_loop_quit(watch->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

void run_bare_echo(const std::string& url, const std::function<bool()>& finished) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "echo");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    // The view keeps the content manager alive past this unref, which the signal connection on the
    // next line relies on.
    g_object_unref(content);
    g_signal_connect(content, "script-message-received::echo", G_CALLBACK(on_echo), view);
    if (!platform::has_gpu_rendering())  // as the shell decides
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);

    // `Watch` points at the caller's `finished`, which outlives the loop because this function
    // returns only after the loop quits.
    Watch watch{&finished, g_main_loop_new(nullptr, FALSE)};
    g_timeout_add(20, check_finished, &watch);
    g_main_loop_run(watch.loop);
    g_main_loop_unref(watch.loop);
    // The window is destroyed first; the loop after it then handles any events still pending, so
    // none run after return.
    gtk_widget_destroy(window);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace reelvane::bench
