// The least a WebKitGTK program does to show a page: one window with one webview that
// loads a 60-byte HTML page. The start-up benchmark runs it beside reelvane as the floor
// that WebKitGTK itself sets. Like reelvane, it turns compositing off when no GPU render
// node exists.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr char kPage[] = "<!doctype html><title>bare</title><p>A bare WebKitGTK window";
static_assert(sizeof kPage - 1 == 60);

bool has_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir))
        if (std::strncmp(name, "renderD", 7) == 0) found = true;
    g_dir_close(dir);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), "main");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://bare.invalid/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
