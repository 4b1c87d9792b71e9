#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "webview/page_events.h"
#include "webview/shell.h"

namespace reelvane::webview {

// A shell without a window system, for tests of the modules above it. It keeps windows,
// child webviews, evaluated scripts and emitted events in memory, lets the test play the
// pages (page events, window events, downloads) and answers dialogs from a queue.
//
// Page event handlers and window event handlers run on the thread that delivers the
// event (the test's thread). Every method may be called from any thread.
class MemoryShell final : public Shell {
public:
    explicit MemoryShell(PermissionSet permissions);

    // Calls `ready`, then blocks until no window is left or stop() is called.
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

    // ---- what the test sees ----

    struct WindowRecord {
        WindowConfig config;
        std::string url;
        std::vector<std::string> scripts;  // every eval, in order
        std::pair<int, int> inner_size;    // physical pixels
        double scale_factor = 1.0;
    };
    enum class ChildState { Shown, Hidden, Closed };
    struct ChildRecord {
        std::string parent;
        std::string url;
        std::string init_script;
        Bounds bounds;
        ChildState state = ChildState::Shown;
        bool focused = false;
        std::vector<std::string> scripts;
    };
    struct EmittedEvent {
        std::string name;
        nlohmann::json payload;
        std::string payload_text;  // as sent, members in their emitted order
    };
    using DialogRequest = std::variant<SaveDialog, FolderDialog>;

    // Windows that exist now, and every child webview ever added (closed ones included).
    std::optional<WindowRecord> window(std::string_view label) const;
    std::optional<ChildRecord> child(std::string_view label) const;
    std::vector<EmittedEvent> emitted() const;
    // The oldest event named `name` that no earlier call returned, waiting up to `timeout`
    // for it to be emitted.
    std::optional<EmittedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout);
    std::vector<DialogRequest> dialogs() const;

    // ---- what the test does ----

    // A page event as the webview `label` showing a page of `origin` sends it; false (and
    // the refusal line) when the permission set refuses it.
    bool deliver_page_event(std::string_view label, std::string_view origin, std::string_view event,
                            const std::string& payload);
    // Destroyed also removes the window and its child webviews, as closing it does.
    void fire_window_event(std::string_view label, WindowEvent event);
    // Sets the client area (physical pixels) and scale factor of a window.
    void set_window_metrics(std::string_view label, std::pair<int, int> inner_size, double scale_factor);
    // The next dialog's answer: a path, or nothing for cancel. With the queue empty a
    // dialog is cancelled.
    void queue_dialog_answer(std::optional<std::filesystem::path> answer);
    // A download started by the webview `label`: the handler's request, then (unless it
    // refused) its finish with `success`. The destination used, or nothing when refused.
    std::optional<std::filesystem::path> simulate_download(std::string_view label, const std::string& url,
                                                           const std::filesystem::path& proposed, bool success);
    // Ends run() even with windows left.
    void stop();

private:
    struct State {
        std::map<std::string, WindowRecord, std::less<>> windows;
        std::map<std::string, ChildRecord, std::less<>> children;
        std::map<std::string, DownloadHandler, std::less<>> downloads;
        std::vector<EmittedEvent> emitted;
        std::map<std::string, std::size_t, std::less<>> consumed;  // per name, for wait_for_event
        std::deque<std::optional<std::filesystem::path>> dialog_answers;
        std::vector<DialogRequest> dialogs;
        int destroying = 0;  // Destroyed events whose handlers still run
        bool stopped = false;
    };

    bool label_taken(const State& state, std::string_view label) const;
    std::optional<std::filesystem::path> next_dialog_answer(DialogRequest request);
    void destroy_window(std::string_view label);
    std::expected<void, std::string> change_child(std::string_view label,
                                                  const std::function<void(ChildRecord&)>& change);

    PageEvents page_events_;
    Locked<std::vector<WindowEventHandler>> window_handlers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_;
};

}  // namespace reelvane::webview
