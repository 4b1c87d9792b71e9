#include "webview/gtk_window.h"

#include <fmt/format.h>

#include <cmath>

namespace reelvane::webview {

namespace {

// The window's own style provider, kept on the window so that a second application
// replaces it instead of stacking another.
constexpr const char* kBackgroundProvider = "reelvane-background-provider";

void set_background_style(GtkWindow* window, const Rgba& background) {
    auto css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", std::lround(background.red * 255),
                           std::lround(background.green * 255), std::lround(background.blue * 255), background.alpha);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
    if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(window), kBackgroundProvider)))
        gtk_style_context_remove_provider(style, old);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(window), kBackgroundProvider, provider, g_object_unref);
}

}  // namespace

void apply_window_config(GtkWindow* window, const WindowConfig& config, const Rgba& background) {
    gtk_window_set_title(window, config.title.c_str());
    // The role carries the label, so the window can be told apart from outside.
    gtk_window_set_role(window, config.label.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    if (config.min_width || config.min_height) {
        GdkGeometry hints{};
        hints.min_width = config.min_width.value_or(1);
        hints.min_height = config.min_height.value_or(1);
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    set_background_style(window, background);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    if (!config.visible) {
        gtk_widget_hide(GTK_WIDGET(window));
        return;
    }
    // The window goes up in its background colour before any webview exists: the X server
    // fills it with its background pixel on map, long before WebKit's processes (which the
    // first webview starts) could paint anything.
    gtk_widget_realize(GTK_WIDGET(window));
    GdkRGBA rgba{background.red, background.green, background.blue, background.alpha};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(GTK_WIDGET(window)), &rgba);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(GTK_WIDGET(window));
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
}

}  // namespace reelvane::webview
