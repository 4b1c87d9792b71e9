#pragma once

// The GTK shell's class, shared by its source files; nothing outside src/webview uses it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/locked.h"
#include "platform/gpu.h"
#include "webview/bridge.h"
#include "webview/color.h"
#include "webview/gtk_shell.h"
#include "webview/page_events.h"

namespace reelvane::webview {

class GtkShell final : public Shell {
public:
    // `trusted`: (host, certificate) pairs whose references the shell takes over; every
    // webview of this shell accepts each certificate for its host (from when the web context
    // is made, with the first webview).
    GtkShell(GtkShellOptions options, std::vector<std::pair<std::string, GTlsCertificate*>> trusted);
    ~GtkShell() override;

    std::expected<void, std::string> run(std::function<std::expected<void, std::string>()> ready) override;

    std::expected<void, std::string> create_window(const WindowConfig& config, DownloadHandler downloads) override;
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> close_window(std::string_view label) override;
    std::optional<std::string> current_url(std::string_view label) override;
    std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
    std::expected<void, std::string> eval(std::string_view label, std::string_view script) override;
    std::optional<std::pair<int, int>> inner_size(std::string_view label) override;
    std::optional<double> scale_factor(std::string_view label) override;

    std::expected<void, std::string> add_child(std::string_view parent, std::string_view label, std::string_view url,
                                               std::string_view init_script, Bounds bounds,
                                               DownloadHandler downloads) override;
    bool has_child(std::string_view label) override;
    std::expected<void, std::string> set_child_bounds(std::string_view label, Bounds bounds) override;
    std::expected<void, std::string> show_child(std::string_view label) override;
    std::expected<void, std::string> hide_child(std::string_view label) override;
    std::expected<void, std::string> focus_child(std::string_view label) override;
    std::expected<void, std::string> close_child(std::string_view label) override;

    void listen(std::string_view event, EventHandler handler) override;
    void on_refused(std::string_view event, RefusalHandler handler) override;
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void on_window_event(WindowEventHandler handler) override;

    std::optional<std::filesystem::path> save_file_dialog(const SaveDialog& dialog) override;
    std::optional<std::filesystem::path> folder_dialog(const FolderDialog& dialog) override;

    // The last button press on a webview; a window drag starts from it.
    struct Press {
        guint button = 0;
        int x_root = 0, y_root = 0;
        guint32 time = 0;
    };

    // One webview: the main webview of a window or a child webview.
    struct Webview {
        GtkShell* shell;
        std::string label;
        WebKitWebView* view = nullptr;
        GtkWindow* window = nullptr;
        bool child = false;
        std::string token;
        DownloadHandler downloads;
        Press press;
        // When the shell reloaded the webview after its web process ended, most recent last.
        std::deque<std::chrono::steady_clock::time_point> reloads;
    };

    struct Window {
        GtkWindow* window = nullptr;
        GtkFixed* layer = nullptr;  // child webviews sit here, over the main webview
        WebKitWebView* view = nullptr;
        int width = 0, height = 0;
    };

    // An open file dialog that a thread waits on.
    struct DialogWait {
        GtkShell* shell = nullptr;
        GtkFileChooserNative* dialog = nullptr;
        std::promise<std::optional<std::filesystem::path>> answer;
    };

    // Signal entry points (main thread).
    void handle_page_message(Webview& webview, const char* text);
    void handle_window_resized(GtkWindow* window, int width, int height);
    void handle_window_destroyed(GtkWindow* window);
    void handle_webview_destroyed(Webview& webview);
    void handle_web_process_terminated(Webview& webview, WebKitWebProcessTerminationReason reason);
    void handle_scheme_request(WebKitURISchemeRequest* request);
    void handle_download_started(WebKitDownload* download);
    void finish_dialog(DialogWait* wait, gint response);

private:
    // What a call answers once the loop has ended: an error, false or nothing.
    template <typename R>
    static R stopped_result() {
        if constexpr (std::is_same_v<R, std::expected<void, std::string>>)
            return std::unexpected(std::string("the shell has stopped"));
        else
            return R{};
    }
    // Runs `fn` on the main thread and waits for it.
    template <typename F>
    auto on_main(F&& fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (std::this_thread::get_id() == main_thread_) return ended_ ? stopped_result<R>() : fn();
        std::promise<R> done;
        auto result = done.get_future();
        if (!post([&] { done.set_value(ended_ ? stopped_result<R>() : fn()); })) return stopped_result<R>();
        return result.get();
    }
    // A task for the main loop, or an emit to hand to the pages there.
    using Posted = std::variant<std::move_only_function<void()>, bridge::DispatchScript>;
    // Queues `item` for the main loop; false once the shell has stopped taking tasks.
    bool post(Posted item);
    // Hands `emits`, in order, to every page that may hear them: one script per page.
    void deliver(std::span<const bridge::DispatchScript* const> emits);
    static gboolean run_posted(gpointer data);
    void shut_down();

    // The web context, made with the first webview: making it starts WebKit's network
    // process, which nothing before the first window needs.
    WebKitWebContext* context();
    Webview* find_webview(std::string_view label);
    Webview* find_child(std::string_view label);
    Webview& make_webview(std::string_view label, GtkWindow* window, bool child, std::string_view init_script,
                          const Rgba& background, DownloadHandler downloads);
    void load(WebKitWebView* view, const std::string& url);
    void run_window_op(Webview& webview, bridge::WindowOp op);
    void fire_window_event(const std::string& label, WindowEvent event);
    std::optional<std::filesystem::path> run_dialog(GtkFileChooserAction action, const std::string& title,
                                                    const std::string& suggested_name,
                                                    const std::optional<std::filesystem::path>& start_folder,
                                                    const std::optional<std::string>& owner_label);
    GtkFileChooserNative* build_dialog(GtkFileChooserAction action, const std::string& title,
                                       const std::string& suggested_name,
                                       const std::optional<std::filesystem::path>& start_folder,
                                       const std::optional<std::string>& owner_label);

    GtkShellOptions options_;
    PageEvents page_events_;
    Locked<std::vector<WindowEventHandler>> window_handlers_;
    std::thread::id main_thread_;

    struct Gate {
        bool accepting = true;
        bool scheduled = false;  // an idle source will run `queue`
        std::vector<Posted> queue;
    };
    Locked<Gate> gate_;

    // Main thread only.
    WebKitWebContext* context_ = nullptr;
    std::vector<std::pair<std::string, GTlsCertificate*>> trusted_;  // owned references
    GtkWindow* prepared_main_window_ = nullptr;                      // until a "main" window takes it
    const bool gpu_rendering_ = platform::has_gpu_rendering();
    GMainLoop* loop_ = nullptr;
    bool ran_ = false;
    bool ended_ = false;
    std::map<std::string, std::unique_ptr<Webview>, std::less<>> webviews_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<DialogWait*> open_dialogs_;
};

}  // namespace reelvane::webview
