#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/log.h"
#include "webview/gtk_shell_impl.h"
#include "webview/gtk_window.h"

namespace reelvane::webview {

namespace {

std::unexpected<std::string> no_webview(std::string_view label) {
    return std::unexpected(fmt::format("no webview labelled {:?}", label));
}

std::unexpected<std::string> stopped() { return std::unexpected(std::string("the shell has stopped")); }

GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.red, c.green, c.blue, c.alpha}; }

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* webview = static_cast<GtkShell::Webview*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        webview->shell->handle_page_message(*webview, nullptr);
        return;
    }
    char* text = jsc_value_to_string(value);
    webview->shell->handle_page_message(*webview, text);
    g_free(text);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* webview = static_cast<GtkShell::Webview*>(data);
    webview->press = {event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
    return FALSE;
}

void on_webview_destroy(GtkWidget*, gpointer data) {
    auto* webview = static_cast<GtkShell::Webview*>(data);
    webview->shell->handle_webview_destroyed(*webview);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* webview = static_cast<GtkShell::Webview*>(data);
    webview->shell->handle_web_process_terminated(*webview, reason);
}

void on_window_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    static_cast<GtkShell*>(data)->handle_window_resized(GTK_WINDOW(widget), allocation->width, allocation->height);
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
    static_cast<GtkShell*>(data)->handle_window_destroyed(GTK_WINDOW(widget));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->handle_scheme_request(request);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    static_cast<GtkShell*>(data)->handle_download_started(download);
}

WebKitWebContext* make_context(const GtkShellOptions& options) {
    if (!options.data_dir) return webkit_web_context_new_ephemeral();
    auto data = (*options.data_dir / "data").string();
    auto cache = (*options.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    auto cookies = (*options.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(GtkShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open the display (DISPLAY={})", display ? display : ""));
    }
    std::vector<std::pair<std::string, GTlsCertificate*>> certificates;
    for (const auto& trusted : options.trusted_certificates) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(trusted.pem_file.c_str(), &error);
        if (!certificate) {
            std::string message = fmt::format("{}: {}", trusted.pem_file.string(), error->message);
            g_error_free(error);
            for (auto& [host, made] : certificates) g_object_unref(made);
            if (options.prepared_main_window) gtk_widget_destroy(GTK_WIDGET(options.prepared_main_window));
            return std::unexpected(message);
        }
        certificates.emplace_back(trusted.host, certificate);
    }
    return std::make_unique<GtkShell>(std::move(options), std::move(certificates));
}

GtkShell::GtkShell(GtkShellOptions options, std::vector<std::pair<std::string, GTlsCertificate*>> trusted)
    : options_(std::move(options)),
      page_events_(options_.permissions),
      main_thread_(std::this_thread::get_id()),
      trusted_(std::move(trusted)),
      prepared_main_window_(std::exchange(options_.prepared_main_window, nullptr)) {}

GtkShell::~GtkShell() {
    shut_down();
    for (auto& [host, certificate] : trusted_) g_object_unref(certificate);
    if (!context_) return;
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
}

WebKitWebContext* GtkShell::context() {
    if (context_) return context_;
    context_ = make_context(options_);
    webkit_web_context_register_uri_scheme(context_, "reelvane", on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          "reelvane");
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
    for (auto& [host, certificate] : trusted_)
        webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
    return context_;
}

// ---- main-thread plumbing ----

bool GtkShell::post(Posted item) {
    return gate_.with_lock([&](Gate& gate) {
        if (!gate.accepting) return false;
        gate.queue.push_back(std::move(item));
        // One idle source runs everything queued meanwhile: a burst of emits from workers
        // costs one wake-up of the loop, not one each.
        if (!gate.scheduled) {
            gate.scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::run_posted, this, nullptr);
        }
        return true;
    });
}

gboolean GtkShell::run_posted(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    auto queue = shell->gate_.with_lock([](Gate& gate) {
        gate.scheduled = false;
        return std::exchange(gate.queue, {});
    });
    // Emits that follow each other reach every page in one script; any other task first
    // lets the emits queued before it through, so the order stays as it was posted.
    std::vector<const bridge::DispatchScript*> emits;
    for (auto& item : queue) {
        if (auto* dispatch = std::get_if<bridge::DispatchScript>(&item)) {
            emits.push_back(dispatch);
            continue;
        }
        shell->deliver(emits);
        emits.clear();
        std::get<std::move_only_function<void()>>(item)();
    }
    shell->deliver(emits);
    return G_SOURCE_REMOVE;
}

std::expected<void, std::string> GtkShell::run(std::function<std::expected<void, std::string>()> ready) {
    if (std::this_thread::get_id() != main_thread_)
        return std::unexpected("the shell's event loop must run on the thread that created the shell");
    if (ran_) return std::unexpected("the shell's event loop has already run");
    ran_ = true;

    auto result = ready();
    if (result && !windows_.empty()) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    shut_down();
    return result;
}

void GtkShell::shut_down() {
    if (ended_) return;
    ended_ = true;
    // Open dialogs answer "cancelled", so the threads waiting on them go on.
    while (!open_dialogs_.empty()) {
        DialogWait* wait = open_dialogs_.back();
        g_signal_handlers_disconnect_by_data(wait->dialog, wait);
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(wait->dialog));
        finish_dialog(wait, GTK_RESPONSE_CANCEL);
    }
    if (prepared_main_window_) gtk_widget_destroy(GTK_WIDGET(std::exchange(prepared_main_window_, nullptr)));
    while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.begin()->second.window));

    // Tasks queued before the gate closed still run, so no caller waits forever; they
    // see `ended_` and answer with their fallback.
    gate_.with_lock([](Gate& gate) { gate.accepting = false; });
    while (gate_.with_lock([](Gate& gate) { return gate.scheduled; })) g_main_context_iteration(nullptr, TRUE);
}

// ---- windows and webviews ----

GtkShell::Webview* GtkShell::find_webview(std::string_view label) {
    auto it = webviews_.find(label);
    return it == webviews_.end() ? nullptr : it->second.get();
}

GtkShell::Webview* GtkShell::find_child(std::string_view label) {
    auto* webview = find_webview(label);
    return webview && webview->child ? webview : nullptr;
}

GtkShell::Webview& GtkShell::make_webview(std::string_view label, GtkWindow* window, bool child,
                                          std::string_view init_script, const Rgba& background,
                                          DownloadHandler downloads) {
    auto owned = std::make_unique<Webview>(
        Webview{this, std::string(label), nullptr, window, child, bridge::new_token(), std::move(downloads), {}});
    Webview& webview = *owned;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string detailed = fmt::format("script-message-received::{}", bridge::kHandlerName);
    g_signal_connect(content, detailed.c_str(), G_CALLBACK(on_script_message), &webview);
    webkit_user_content_manager_register_script_message_handler(content, std::string(bridge::kHandlerName).c_str());
    auto add_script = [&](const std::string& source) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    add_script(bridge::init_script(label, webview.token));
    if (!init_script.empty()) add_script(std::string(init_script));

    webview.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Compositing on a software renderer costs more than it gives: it adds two OpenGL
    // start-ups to every launch and paints slower than the plain path.
    if (!gpu_rendering_)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview.view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA rgba = to_gdk(background);
    webkit_web_view_set_background_color(webview.view, &rgba);
    g_signal_connect(webview.view, "button-press-event", G_CALLBACK(on_button_press), &webview);
    g_signal_connect(webview.view, "destroy", G_CALLBACK(on_webview_destroy), &webview);
    g_signal_connect(webview.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &webview);

    webviews_.emplace(webview.label, std::move(owned));
    return webview;
}

void GtkShell::load(WebKitWebView* view, const std::string& url) { webkit_web_view_load_uri(view, url.c_str()); }

std::expected<void, std::string> GtkShell::create_window(const WindowConfig& config, DownloadHandler downloads) {
    return on_main([&]() -> std::expected<void, std::string> {
        if (config.label.empty()) return std::unexpected("a window needs a label");
        if (find_webview(config.label))
            return std::unexpected(fmt::format("a webview labelled {:?} already exists", config.label));
        auto background = parse_color(config.background_color);
        if (!background) return std::unexpected(fmt::format("{:?} is not a #RRGGBB colour", config.background_color));

        // The first "main" window takes the one the launcher already put on screen.
        GtkWindow* window = config.label == "main" && prepared_main_window_
                                ? std::exchange(prepared_main_window_, nullptr)
                                : GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        GtkWidget* overlay = gtk_overlay_new();
        GtkWidget* layer = gtk_fixed_new();
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
        gtk_container_add(GTK_CONTAINER(window), overlay);
        // Known before it is shown, so its first size counts as a resize.
        Window& entry = windows_.emplace(config.label, Window{window, GTK_FIXED(layer), nullptr, 0, 0}).first->second;
        g_signal_connect(window, "size-allocate", G_CALLBACK(on_window_size_allocate), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
        apply_window_config(window, config, *background);

        Webview& webview = make_webview(config.label, window, false, {}, *background, std::move(downloads));
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(webview.view));
        entry.view = webview.view;
        load(webview.view, page_url(config.url));
        gtk_widget_show_all(overlay);
        return {};
    });
}

bool GtkShell::has_window(std::string_view label) {
    return on_main([&] { return windows_.contains(label); });
}

std::expected<void, std::string> GtkShell::close_window(std::string_view label) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected(fmt::format("no window labelled {:?}", label));
        gtk_widget_destroy(GTK_WIDGET(it->second.window));
        return {};
    });
}

std::optional<std::string> GtkShell::current_url(std::string_view label) {
    return on_main([&]() -> std::optional<std::string> {
        auto* webview = find_webview(label);
        if (!webview) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(webview->view);
        return uri ? std::optional<std::string>(uri) : std::nullopt;
    });
}

std::expected<void, std::string> GtkShell::navigate(std::string_view label, std::string_view url) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_webview(label);
        if (!webview) return no_webview(label);
        load(webview->view, page_url(std::string(url)));
        return {};
    });
}

std::expected<void, std::string> GtkShell::eval(std::string_view label, std::string_view script) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_webview(label);
        if (!webview) return no_webview(label);
        webkit_web_view_evaluate_javascript(webview->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

std::optional<std::pair<int, int>> GtkShell::inner_size(std::string_view label) {
    return on_main([&]() -> std::optional<std::pair<int, int>> {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        int width = 0, height = 0;
        gtk_window_get_size(it->second.window, &width, &height);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(it->second.window));
        return std::pair{width * scale, height * scale};
    });
}

std::optional<double> GtkShell::scale_factor(std::string_view label) {
    return on_main([&]() -> std::optional<double> {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(it->second.window)));
    });
}

// ---- child webviews ----

namespace {

void place(GtkFixed* layer, GtkWidget* view, Bounds bounds) {
    gtk_fixed_move(layer, view, static_cast<int>(std::lround(bounds.x)), static_cast<int>(std::lround(bounds.y)));
    gtk_widget_set_size_request(view, std::max(1, static_cast<int>(std::lround(bounds.width))),
                                std::max(1, static_cast<int>(std::lround(bounds.height))));
}

}  // namespace

std::expected<void, std::string> GtkShell::add_child(std::string_view parent, std::string_view label,
                                                     std::string_view url, std::string_view init_script, Bounds bounds,
                                                     DownloadHandler downloads) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto it = windows_.find(parent);
        if (it == windows_.end()) return std::unexpected(fmt::format("no window labelled {:?}", parent));
        if (label.empty()) return std::unexpected("a child webview needs a label");
        if (find_webview(label)) return std::unexpected(fmt::format("a webview labelled {:?} already exists", label));
        Window& window = it->second;
        Webview& webview =
            make_webview(label, window.window, true, init_script, Rgba{1, 1, 1, 1}, std::move(downloads));
        gtk_fixed_put(window.layer, GTK_WIDGET(webview.view), 0, 0);
        place(window.layer, GTK_WIDGET(webview.view), bounds);
        load(webview.view, page_url(std::string(url)));
        gtk_widget_show(GTK_WIDGET(webview.view));
        return {};
    });
}

bool GtkShell::has_child(std::string_view label) {
    return on_main([&] { return find_child(label) != nullptr; });
}

std::expected<void, std::string> GtkShell::set_child_bounds(std::string_view label, Bounds bounds) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_child(label);
        if (!webview) return no_webview(label);
        auto* layer = GTK_FIXED(gtk_widget_get_parent(GTK_WIDGET(webview->view)));
        place(layer, GTK_WIDGET(webview->view), bounds);
        return {};
    });
}

std::expected<void, std::string> GtkShell::show_child(std::string_view label) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_child(label);
        if (!webview) return no_webview(label);
        gtk_widget_show(GTK_WIDGET(webview->view));
        // A size set while the webview was hidden reaches its allocation only once the
        // now visible webview asks for a new layout.
        gtk_widget_queue_resize(GTK_WIDGET(webview->view));
        return {};
    });
}

std::expected<void, std::string> GtkShell::hide_child(std::string_view label) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_child(label);
        if (!webview) return no_webview(label);
        gtk_widget_hide(GTK_WIDGET(webview->view));
        return {};
    });
}

std::expected<void, std::string> GtkShell::focus_child(std::string_view label) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_child(label);
        if (!webview) return no_webview(label);
        gtk_widget_grab_focus(GTK_WIDGET(webview->view));
        return {};
    });
}

std::expected<void, std::string> GtkShell::close_child(std::string_view label) {
    return on_main([&]() -> std::expected<void, std::string> {
        auto* webview = find_child(label);
        if (!webview) return no_webview(label);
        gtk_widget_destroy(GTK_WIDGET(webview->view));
        return {};
    });
}

// ---- events ----

void GtkShell::listen(std::string_view event, EventHandler handler) { page_events_.listen(event, std::move(handler)); }

void GtkShell::on_refused(std::string_view event, RefusalHandler handler) {
    page_events_.on_refused(event, std::move(handler));
}

std::expected<void, std::string> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name {:?}", event));
    bridge::DispatchScript dispatch(event, payload);
    if (std::this_thread::get_id() == main_thread_) {
        if (ended_) return stopped();
        const bridge::DispatchScript* one[] = {&dispatch};
        deliver(one);
        return {};
    }
    if (!post(std::move(dispatch))) return stopped();
    return {};
}

void GtkShell::deliver(std::span<const bridge::DispatchScript* const> emits) {
    if (emits.empty() || ended_) return;
    // Only pages that may use the page interface hear native events.
    for (auto& [label, webview] : webviews_) {
        const char* uri = webkit_web_view_get_uri(webview->view);
        const std::string origin = origin_of(uri ? uri : "");
        if (!page_events_.permissions().allows(label, origin)) continue;
        std::string script;
        for (const auto* dispatch : emits) script += dispatch->for_origin(origin);
        webkit_web_view_evaluate_javascript(webview->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

void GtkShell::on_window_event(WindowEventHandler handler) {
    window_handlers_.with_lock([&](auto& handlers) { handlers.push_back(std::move(handler)); });
}

void GtkShell::fire_window_event(const std::string& label, WindowEvent event) {
    auto handlers = window_handlers_.with_lock([](const auto& all) { return all; });
    for (auto& handler : handlers) handler(label, event);
}

void GtkShell::handle_page_message(Webview& webview, const char* text) {
    const char* uri = webkit_web_view_get_uri(webview.view);
    std::string origin = origin_of(uri ? uri : "");
    auto message = text ? bridge::parse_message(text)
                        : std::expected<bridge::PageMessage, std::string>(std::unexpected("not a text"));
    if (!message) {
        write_diagnostic(fmt::format("page message dropped: webview={} origin={}: {}", one_line_for_log(webview.label),
                                     one_line_for_log(origin), message.error()));
        return;
    }
    if (message->token != webview.token) {
        // The handler is reachable from every frame; only the top frame holds the token.
        write_diagnostic(fmt::format("page message refused: webview={} origin={} (sent by another frame)",
                                     one_line_for_log(webview.label), one_line_for_log(origin)));
        return;
    }
    if (!page_events_.admit(webview.label, origin)) return;
    if (auto* emit = std::get_if<bridge::EmitMessage>(&message->body)) {
        page_events_.deliver(emit->event, emit->payload);
        return;
    }
    run_window_op(webview, std::get<bridge::WindowMessage>(message->body).op);
}

void GtkShell::run_window_op(Webview& webview, bridge::WindowOp op) {
    GtkWindow* window = webview.window;
    switch (op) {
        case bridge::WindowOp::Minimize: gtk_window_iconify(window); break;
        case bridge::WindowOp::ToggleMaximize:
            if (gtk_window_is_maximized(window))
                gtk_window_unmaximize(window);
            else
                gtk_window_maximize(window);
            break;
        case bridge::WindowOp::Close: gtk_window_close(window); break;
        case bridge::WindowOp::StartDragging:
            if (webview.press.button != 0)
                gtk_window_begin_move_drag(window, static_cast<gint>(webview.press.button), webview.press.x_root,
                                           webview.press.y_root, webview.press.time);
            break;
    }
}

void GtkShell::handle_window_resized(GtkWindow* window, int width, int height) {
    for (auto& [label, entry] : windows_) {
        if (entry.window != window) continue;
        if (entry.width == width && entry.height == height) return;
        entry.width = width;
        entry.height = height;
        std::string name = label;
        fire_window_event(name, WindowEvent::Resized);
        return;
    }
}

void GtkShell::handle_window_destroyed(GtkWindow* window) {
    auto it = std::ranges::find_if(windows_, [&](const auto& entry) { return entry.second.window == window; });
    if (it == windows_.end()) return;
    std::string label = it->first;
    windows_.erase(it);
    fire_window_event(label, WindowEvent::Destroyed);
    if (windows_.empty() && loop_) g_main_loop_quit(loop_);
}

namespace {

// A page that takes its web process down as soon as it loads would otherwise be reloaded
// for ever.
constexpr std::size_t kMaxReloads = 3;
constexpr auto kReloadWindow = std::chrono::minutes(1);

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated by the program";
    }
    return "ended";
}

}  // namespace

void GtkShell::handle_web_process_terminated(Webview& webview, WebKitWebProcessTerminationReason reason) {
    if (ended_) return;
    // The view still knows the address it showed; without a web process it shows nothing.
    const char* uri = webkit_web_view_get_uri(webview.view);
    const std::string address = uri ? uri : "";
    const auto now = std::chrono::steady_clock::now();
    while (!webview.reloads.empty() && now - webview.reloads.front() > kReloadWindow) webview.reloads.pop_front();
    const std::string what = fmt::format("web process terminated: {} (webview={})", termination_text(reason),
                                         one_line_for_log(webview.label));
    if (address.empty()) {
        app_log("webview", what + "; not reloaded: it showed no page");
        return;
    }
    if (webview.reloads.size() >= kMaxReloads) {
        const std::string limit = fmt::format("{}; not reloaded: {} reloads within {} s already", what, kMaxReloads,
                                              std::chrono::seconds(kReloadWindow).count());
        if (webview.child || is_stopped_page(address)) {
            app_log("webview", limit);
            return;
        }
        // A window is not left blank: its own page offers to load the address again, and
        // that load has the full count of reloads before it.
        webview.reloads.clear();
        app_log("webview", limit + "; showing the stopped page");
        load(webview.view, stopped_page_url(address));
        return;
    }
    webview.reloads.push_back(now);
    app_log("webview", fmt::format("{}; reloading {}", what, one_line_for_log(address)));
    load(webview.view, address);
}

void GtkShell::handle_webview_destroyed(Webview& webview) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(webview.view), &webview);
    g_signal_handlers_disconnect_by_data(webview.view, &webview);
    webviews_.erase(webview.label);
}

}  // namespace reelvane::webview
