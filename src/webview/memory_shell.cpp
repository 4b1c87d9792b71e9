/*
 * Holds the whole shell in one State guarded by mutex_: windows, child webviews, download
 * handlers, emitted events, dialog requests and queued answers. changed_ is notified for the
 * changes that run() and wait_for_event() wait on. Calls only record and update this state.
 * queue_dialog_answer, set_window_metrics, simulate_download, fire_window_event and
 * deliver_page_event let a caller supply what a platform would otherwise produce. Closed children
 * keep their records with state Closed, so child() still reports them, yet their labels can be
 * reused.
 */
#include "webview/memory_shell.h"

#include <fmt/format.h>

#include "webview/color.h"
#include "webview/embedded_pages.h"

namespace reelvane::webview {

namespace {

// {:?} prints the label quoted and escaped.
std::unexpected<std::string> no_webview(std::string_view label) {
    return std::unexpected(fmt::format("no webview labelled {:?}", label));
}

}  // namespace

// The permissions decide which labels and origins page_events_ admits in deliver_page_event.
MemoryShell::MemoryShell(PermissionSet permissions) : page_events_(std::move(permissions)) {}

// ready runs without the lock, and its error is returned at once. After that, run blocks until
// stop() is called, or until no windows remain and no Destroyed is in progress. If ready creates
// no window, run returns straight away.
std::expected<void, std::string> MemoryShell::run(std::function<std::expected<void, std::string>()> ready) {
    if (auto result = ready(); !result) return result;
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return state_.stopped || (state_.windows.empty() && state_.destroying == 0); });
    return {};
}

// A label is taken by any window, or by a child that is not Closed. A closed child's label is free
// again.
bool MemoryShell::label_taken(const State& state, std::string_view label) const {
    auto child = state.children.find(label);
    return state.windows.contains(label) ||
           (child != state.children.end() && child->second.state != ChildState::Closed);
}

std::expected<void, std::string> MemoryShell::create_window(const WindowConfig& config, DownloadHandler downloads) {
    if (config.label.empty()) return std::unexpected("a window needs a label");
    // The colour is checked before locking. The record keeps the config as given.
    if (!parse_color(config.background_color))
        return std::unexpected(fmt::format("{:?} is not a #RRGGBB colour", config.background_color));
    std::lock_guard guard(mutex_);
    if (label_taken(state_, config.label))
        return std::unexpected(fmt::format("a webview labelled {:?} already exists", config.label));
    // Drops a closed child's leftover record, so child() stops reporting it once the label belongs
    // to a window.
    state_.children.erase(config.label);
    // The inner size starts at the configured width and height, and the scale at 1.0, until
    // set_window_metrics changes them.
    state_.windows[config.label] = WindowRecord{config, page_url(config.url), {}, {config.width, config.height}, 1.0};
    state_.downloads[config.label] = std::move(downloads);
    changed_.notify_all();
    return {};
}

bool MemoryShell::has_window(std::string_view label) {
    std::lock_guard guard(mutex_);
    return state_.windows.contains(label);
}

std::expected<void, std::string> MemoryShell::close_window(std::string_view label) {
    // Only top-level windows can be closed here. The removal and the handlers both happen in
    // fire_window_event.
    if (!has_window(label)) return std::unexpected(fmt::format("no window labelled {:?}", label));
    fire_window_event(label, WindowEvent::Destroyed);
    return {};
}

// Windows are searched first, then children that are not Closed.
std::optional<std::string> MemoryShell::current_url(std::string_view label) {
    std::lock_guard guard(mutex_);
    if (auto it = state_.windows.find(label); it != state_.windows.end()) return it->second.url;
    if (auto it = state_.children.find(label); it != state_.children.end() && it->second.state != ChildState::Closed)
        return it->second.url;
    return std::nullopt;
}

std::expected<void, std::string> MemoryShell::navigate(std::string_view label, std::string_view url) {
    std::lock_guard guard(mutex_);
    if (auto it = state_.windows.find(label); it != state_.windows.end()) {
        // The new URL goes through page_url, the same as at creation.
        it->second.url = page_url(std::string(url));
        return {};
    }
    if (auto it = state_.children.find(label); it != state_.children.end() && it->second.state != ChildState::Closed) {
        it->second.url = page_url(std::string(url));
        return {};
    }
    return no_webview(label);
}

std::expected<void, std::string> MemoryShell::eval(std::string_view label, std::string_view script) {
    std::lock_guard guard(mutex_);
    if (auto it = state_.windows.find(label); it != state_.windows.end()) {
        // Scripts are only recorded, in call order, and never run.
        it->second.scripts.emplace_back(script);
        return {};
    }
    if (auto it = state_.children.find(label); it != state_.children.end() && it->second.state != ChildState::Closed) {
        it->second.scripts.emplace_back(script);
        return {};
    }
    return no_webview(label);
}

// Only top-level windows have metrics, so a child label gives nullopt.
std::optional<std::pair<int, int>> MemoryShell::inner_size(std::string_view label) {
    std::lock_guard guard(mutex_);
    auto it = state_.windows.find(label);
    if (it == state_.windows.end()) return std::nullopt;
    return it->second.inner_size;
}

std::optional<double> MemoryShell::scale_factor(std::string_view label) {
    std::lock_guard guard(mutex_);
    auto it = state_.windows.find(label);
    if (it == state_.windows.end()) return std::nullopt;
    return it->second.scale_factor;
}

std::expected<void, std::string> MemoryShell::add_child(std::string_view parent, std::string_view label,
                                                        std::string_view url, std::string_view init_script,
                                                        Bounds bounds, DownloadHandler downloads) {
    std::lock_guard guard(mutex_);
    // The parent must be a live top-level window, so children cannot be nested.
    if (!state_.windows.contains(parent)) return std::unexpected(fmt::format("no window labelled {:?}", parent));
    if (label.empty()) return std::unexpected("a child webview needs a label");
    if (label_taken(state_, label))
        return std::unexpected(fmt::format("a webview labelled {:?} already exists", label));
    // A new child starts Shown and unfocused, with no scripts run.
    state_.children[std::string(label)] = ChildRecord{std::string(parent),
                                                      page_url(std::string(url)),
                                                      std::string(init_script),
                                                      bounds,
                                                      ChildState::Shown,
                                                      false,
                                                      {}};
    // Replaces any handler left by an earlier webview with the same label.
    state_.downloads[std::string(label)] = std::move(downloads);
    return {};
}

bool MemoryShell::has_child(std::string_view label) {
    std::lock_guard guard(mutex_);
    auto it = state_.children.find(label);
    return it != state_.children.end() && it->second.state != ChildState::Closed;
}

// Shared path for child changes. It rejects unknown and Closed labels and applies the change under
// the lock.
std::expected<void, std::string> MemoryShell::change_child(std::string_view label,
                                                           const std::function<void(ChildRecord&)>& change) {
    std::lock_guard guard(mutex_);
    auto it = state_.children.find(label);
    if (it == state_.children.end() || it->second.state == ChildState::Closed) return no_webview(label);
    change(it->second);
    return {};
}

std::expected<void, std::string> MemoryShell::set_child_bounds(std::string_view label, Bounds bounds) {
    return change_child(label, [&](ChildRecord& child) { child.bounds = bounds; });
}

std::expected<void, std::string> MemoryShell::show_child(std::string_view label) {
    return change_child(label, [](ChildRecord& child) { child.state = ChildState::Shown; });
}

std::expected<void, std::string> MemoryShell::hide_child(std::string_view label) {
    return change_child(label, [](ChildRecord& child) {
        child.state = ChildState::Hidden;
        child.focused = false;
    });
}

std::expected<void, std::string> MemoryShell::focus_child(std::string_view label) {
    std::lock_guard guard(mutex_);
    auto it = state_.children.find(label);
    if (it == state_.children.end() || it->second.state == ChildState::Closed) return no_webview(label);
    // Focus is exclusive across every child of every window.
    for (auto& [name, child] : state_.children) child.focused = false;
    it->second.focused = true;
    return {};
}

std::expected<void, std::string> MemoryShell::close_child(std::string_view label) {
    // The record is kept rather than erased, so child() still returns it with state Closed.
    return change_child(label, [](ChildRecord& child) {
        child.state = ChildState::Closed;
        child.focused = false;
    });
}

void MemoryShell::listen(std::string_view event, EventHandler handler) {
    page_events_.listen(event, std::move(handler));
}

void MemoryShell::on_refused(std::string_view event, RefusalHandler handler) {
    page_events_.on_refused(event, std::move(handler));
}

std::expected<void, std::string> MemoryShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!is_valid_event_name(event)) return std::unexpected(fmt::format("invalid event name {:?}", event));
    std::lock_guard guard(mutex_);
    // Stores both a json copy and the dumped text. The notify wakes wait_for_event.
    state_.emitted.push_back({std::string(event), nlohmann::json(payload), payload.dump()});
    changed_.notify_all();
    return {};
}

void MemoryShell::on_window_event(WindowEventHandler handler) {
    // Handlers are appended under their own lock and are never removed.
    window_handlers_.with_lock([&](auto& handlers) { handlers.push_back(std::move(handler)); });
}

// Every request is recorded, even when no answer is queued. Answers are used first in, first out,
// and an empty queue gives nullopt, as a cancelled dialog would.
std::optional<std::filesystem::path> MemoryShell::next_dialog_answer(DialogRequest request) {
    std::lock_guard guard(mutex_);
    state_.dialogs.push_back(std::move(request));
    if (state_.dialog_answers.empty()) return std::nullopt;
    auto answer = std::move(state_.dialog_answers.front());
    state_.dialog_answers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> MemoryShell::save_file_dialog(const SaveDialog& dialog) {
    return next_dialog_answer(dialog);
}

std::optional<std::filesystem::path> MemoryShell::folder_dialog(const FolderDialog& dialog) {
    return next_dialog_answer(dialog);
}

std::optional<MemoryShell::WindowRecord> MemoryShell::window(std::string_view label) const {
    std::lock_guard guard(mutex_);
    auto it = state_.windows.find(label);
    if (it == state_.windows.end()) return std::nullopt;
    return it->second;
}

std::optional<MemoryShell::ChildRecord> MemoryShell::child(std::string_view label) const {
    std::lock_guard guard(mutex_);
    auto it = state_.children.find(label);
    if (it == state_.children.end()) return std::nullopt;
    return it->second;
}

std::vector<MemoryShell::EmittedEvent> MemoryShell::emitted() const {
    std::lock_guard guard(mutex_);
    return state_.emitted;
}

// consumed[name] counts the events of this name already returned. Example: with a, b, a emitted
// and consumed[a] = 1, the first a is skipped and the second returned. The count rises only when
// an event is found in time.
std::optional<MemoryShell::EmittedEvent> MemoryShell::wait_for_event(std::string_view name,
                                                                     std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    std::optional<EmittedEvent> found;
    auto next = [&] {
        auto consumed = state_.consumed.find(name);
        std::size_t skip = consumed == state_.consumed.end() ? 0 : consumed->second;
        for (const auto& event : state_.emitted) {
            if (event.name != name) continue;
            // The test uses skip's old value, so the skip+1-th match is returned. The wrap below
            // zero on that match is never read, because the loop returns at once.
            if (skip-- > 0) continue;
            found = event;
            return true;
        }
        return false;
    };
    if (!changed_.wait_for(guard, timeout, next)) return std::nullopt;
    ++state_.consumed[std::string(name)];
    return found;
}

std::vector<MemoryShell::DialogRequest> MemoryShell::dialogs() const {
    std::lock_guard guard(mutex_);
    return state_.dialogs;
}

bool MemoryShell::deliver_page_event(std::string_view label, std::string_view origin, std::string_view event,
                                     const std::string& payload) {
    // An invalid name or a label and origin refused by the permissions returns false without
    // delivering.
    if (!is_valid_event_name(event) || !page_events_.admit(label, origin)) return false;
    page_events_.deliver(event, payload);
    return true;
}

// Removes the window and marks each of its children Closed, which frees their labels.
void MemoryShell::destroy_window(std::string_view label) {
    std::lock_guard guard(mutex_);
    state_.windows.erase(std::string(label));
    for (auto& [name, child] : state_.children)
        if (child.parent == label) child.state = ChildState::Closed;
}

void MemoryShell::fire_window_event(std::string_view label, WindowEvent event) {
    bool destroyed = event == WindowEvent::Destroyed;
    // destroying is raised before the window is removed, so run() cannot return between the last
    // window's removal and its handlers running.
    if (destroyed) {
        {
            std::lock_guard guard(mutex_);
            ++state_.destroying;
        }
        destroy_window(label);
    }
    // Handlers are copied under their lock and called with no lock held, so a handler may call
    // back into the shell.
    auto handlers = window_handlers_.with_lock([](const auto& all) { return all; });
    for (auto& handler : handlers) handler(std::string(label), event);
    if (destroyed) {
        // run() ends only after the handlers of the last window's Destroyed have run.
        std::lock_guard guard(mutex_);
        --state_.destroying;
        changed_.notify_all();
    }
}

void MemoryShell::set_window_metrics(std::string_view label, std::pair<int, int> inner_size, double scale_factor) {
    std::lock_guard guard(mutex_);
    auto it = state_.windows.find(label);
    // An unknown label is ignored.
    if (it == state_.windows.end()) return;
    it->second.inner_size = inner_size;
    it->second.scale_factor = scale_factor;
}

void MemoryShell::queue_dialog_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard guard(mutex_);
    state_.dialog_answers.push_back(std::move(answer));
}

// Plays the two-step download exchange without any transfer. Requested carries the proposal (and
// url as response_url), and the handler may change its destination. Finished then reports the
// given success. Returns the final destination, or nullopt when the handler refuses. The handler
// is copied under the lock and called outside it.
std::optional<std::filesystem::path> MemoryShell::simulate_download(std::string_view label, const std::string& url,
                                                                    const std::filesystem::path& proposed,
                                                                    bool success) {
    DownloadHandler handler;
    {
        std::lock_guard guard(mutex_);
        if (auto it = state_.downloads.find(label); it != state_.downloads.end()) handler = it->second;
    }
    DownloadEvent request{DownloadEvent::Kind::Requested, std::string(label), url, proposed, false, url};
    if (handler && !handler(request)) return std::nullopt;
    DownloadEvent finish{DownloadEvent::Kind::Finished, std::string(label), url, request.destination, success};
    if (handler) handler(finish);
    return request.destination;
}

void MemoryShell::stop() {
    std::lock_guard guard(mutex_);
    // Makes run() return even while windows are still open.
    state_.stopped = true;
    changed_.notify_all();
}

}  // namespace reelvane::webview
