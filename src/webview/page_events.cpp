/*
 * Keeps page-event handlers and refusal handlers in two lock-guarded maps keyed by event name,
 * checks a sender's webview label and origin against the permission set, and dispatches a payload
 * only after bridge::check_payload has screened it. of() copies an event's handler list while
 * holding the lock and returns the copy, so handlers run with the lock released; this is what lets
 * a handler register more listeners while it runs. write_diagnostic formats one escaped, prefixed
 * line and writes it to standard error.
 */
#include "webview/page_events.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/log.h"
#include "webview/bridge.h"

namespace reelvane::webview {

template <typename Handler>
void PageEvents::add(Locked<HandlerMap<Handler>>& map, std::string_view event, Handler handler) {
    // Because the map uses std::less<>, a string_view can look up a key without building a
    // std::string; an entry is created only for the first handler of a name.
    map.with_lock([&](auto& handlers) {
        auto it = handlers.find(event);
        if (it == handlers.end()) it = handlers.emplace(std::string(event), std::vector<Handler>{}).first;
        it->second.push_back(std::move(handler));
    });
}

template <typename Handler>
std::vector<Handler> PageEvents::of(const Locked<HandlerMap<Handler>>& map, std::string_view event) {
    // The vector is returned by value, so the lock is held only for the copy, never while handlers
    // run.
    return map.with_lock([&](const auto& all) {
        auto it = all.find(event);
        return it == all.end() ? std::vector<Handler>{} : it->second;
    });
}

void PageEvents::listen(std::string_view event, EventHandler handler) { add(handlers_, event, std::move(handler)); }

void PageEvents::on_refused(std::string_view event, RefusalHandler handler) {
    add(refusal_handlers_, event, std::move(handler));
}

bool PageEvents::admit(std::string_view label, std::string_view origin) const {
    if (permissions_.allows(label, origin)) return true;
    // An empty origin is logged as "(none)" so the line still shows a value.
    write_diagnostic(fmt::format("page message refused: webview={} origin={}", one_line_for_log(label),
                                 one_line_for_log(origin.empty() ? "(none)" : origin)));
    return false;
}

void PageEvents::deliver(std::string_view event, const std::string& payload) const {
    if (auto refused = bridge::check_payload(payload)) {
        write_diagnostic(fmt::format("page message refused: event={}: {}", one_line_for_log(event),
                                     bridge::refusal_text(refused->reason)));
        for (auto& handler : of(refusal_handlers_, event)) handler(*refused);
        return;
    }
    for (auto& handler : of(handlers_, event)) handler(payload);
}

void write_diagnostic(std::string_view text) {
    std::string line = fmt::format("[reelvane] {}\n", escape_for_log(text));
    std::string_view rest = line;
    // ::write may write only part of the line, so the loop resends the rest; an error or a
    // zero-byte write ends it and drops what is left.
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace reelvane::webview
