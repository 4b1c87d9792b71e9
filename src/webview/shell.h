#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webview/permissions.h"

namespace reelvane::webview {

// A window as the page-facing description of it says ("label", "title", "width", ...).
struct WindowConfig {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool decorations = true;
    bool visible = true;
    std::string background_color = "#FFFFFF";
    // Nothing loads the embedded page "index.html".
    std::optional<std::string> url;
};

// The shell's window-configuration reader: the JSON description of a window (keys
// "label", "title", "width", "height", "minWidth", "minHeight", "resizable",
// "fullscreen", "maximized", "decorations", "visible", "backgroundColor", "url").
// Fails on a missing label or a member of the wrong kind.
std::expected<WindowConfig, std::string> window_config_from_json(const nlohmann::json& description);

enum class WindowEvent { Resized, Destroyed };

// Logical pixels.
struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

// A download started by a page. For a request the handler may change `destination`,
// which comes as the webview's proposed destination: proposed_download_path() in the
// user's Downloads folder (the temporary folder when there is none), so a proposed
// destination never replaces a file or a link. For a finish `success` tells whether it completed.
struct DownloadEvent {
    enum class Kind { Requested, Finished };
    Kind kind;
    std::string webview_label;
    std::string url;
    std::filesystem::path destination;
    bool success = false;
    // For a request: the address the answer came from, after any redirects.
    std::string response_url;
    // For a request the handler may cap the download's size: a download that grows past
    // it is cancelled and finishes unsuccessfully.
    std::optional<std::uint64_t> max_bytes;
};
// Answers whether the download may go on (requests) or nothing in particular (finishes).
using DownloadHandler = std::function<bool(DownloadEvent&)>;

// A page event's handler gets the payload exactly as the page sent it, as JSON text.
using EventHandler = std::function<void(const std::string& payload)>;
// A page event refused before any listener saw it, because its payload broke the caps on
// page messages; with the request id ("id" text of a top-level object) when its start
// holds one.
struct RefusedEvent {
    enum class Reason { TooLarge, TooDeep };
    Reason reason;
    std::optional<std::string> request_id;
};
using RefusalHandler = std::function<void(const RefusedEvent& refused)>;
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent event)>;

struct SaveDialog {
    std::string suggested_name;
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> owner_label;
};
struct FolderDialog {
    std::optional<std::string> title;
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> owner_label;
};

// Event names may hold only letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// The webview desktop shell: windows with one webview each, child webviews inside a
// window, events between pages and native code, downloads and native dialogs.
//
// Every method may be called from any thread. Implementations run window-system work on
// their main thread and wait for its result; page event handlers and window event
// handlers are called on the main thread and must not block it for long.
class Shell {
public:
    virtual ~Shell() = default;

    // Runs the event loop until the last window is gone; `ready` runs once on the main
    // thread before any window exists, and a failure it returns ends the loop with it.
    virtual std::expected<void, std::string> run(std::function<std::expected<void, std::string>()> ready) = 0;

    virtual std::expected<void, std::string> create_window(const WindowConfig& config, DownloadHandler downloads) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
    // The address of the page the window's webview shows now.
    virtual std::optional<std::string> current_url(std::string_view label) = 0;
    virtual std::expected<void, std::string> navigate(std::string_view label, std::string_view url) = 0;
    // Runs a script in the window's page; does not wait for the script's result.
    virtual std::expected<void, std::string> eval(std::string_view label, std::string_view script) = 0;
    // The client area in physical pixels and the scale factor of the window.
    virtual std::optional<std::pair<int, int>> inner_size(std::string_view label) = 0;
    virtual std::optional<double> scale_factor(std::string_view label) = 0;

    // A child webview inside window `parent`, at `bounds`, loading `url`; `init_script`
    // runs in its main frame before the page's scripts on every load.
    virtual std::expected<void, std::string> add_child(std::string_view parent, std::string_view label,
                                                       std::string_view url, std::string_view init_script,
                                                       Bounds bounds, DownloadHandler downloads) = 0;
    virtual bool has_child(std::string_view label) = 0;
    virtual std::expected<void, std::string> set_child_bounds(std::string_view label, Bounds bounds) = 0;
    virtual std::expected<void, std::string> show_child(std::string_view label) = 0;
    virtual std::expected<void, std::string> hide_child(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus_child(std::string_view label) = 0;
    virtual std::expected<void, std::string> close_child(std::string_view label) = 0;

    // Page events: `handler` runs for every permitted page's emit of `event`. A payload
    // larger than 16 MiB or nested deeper than 64 levels reaches no handler: the refusal
    // is logged and the `on_refused` handlers of the event run instead.
    virtual void listen(std::string_view event, EventHandler handler) = 0;
    virtual void on_refused(std::string_view event, RefusalHandler handler) = 0;
    // Sends `event` with `payload` to every window and child webview. Never blocks on the
    // main thread. Fails when the name breaks the event-name rule. Members keep the order
    // of `payload`: a generic nlohmann::json (keys in byte order) converts to it as it is,
    // while fixed records build an ordered_json in their field order.
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    virtual void on_window_event(WindowEventHandler handler) = 0;

    // Native dialogs; they block the calling thread (never the main thread) until the user
    // answers. Nothing when cancelled.
    virtual std::optional<std::filesystem::path> save_file_dialog(const SaveDialog& dialog) = 0;
    virtual std::optional<std::filesystem::path> folder_dialog(const FolderDialog& dialog) = 0;
};

}  // namespace reelvane::webview
