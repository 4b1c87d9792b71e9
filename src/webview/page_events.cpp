#include "webview/page_events.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/log.h"

namespace reelvane::webview {

void PageEvents::listen(std::string_view event, EventHandler handler) {
    handlers_.with_lock([&](auto& handlers) {
        auto it = handlers.find(event);
        if (it == handlers.end()) it = handlers.emplace(std::string(event), std::vector<EventHandler>{}).first;
        it->second.push_back(std::move(handler));
    });
}

bool PageEvents::admit(std::string_view label, std::string_view origin) const {
    if (permissions_.allows(label, origin)) return true;
    write_diagnostic(fmt::format("page message refused: webview={} origin={}", escape_for_log(label),
                                 escape_for_log(origin.empty() ? "(none)" : origin)));
    return false;
}

void PageEvents::deliver(std::string_view event, const std::string& payload) const {
    auto handlers = handlers_.with_lock([&](const auto& all) {
        auto it = all.find(event);
        return it == all.end() ? std::vector<EventHandler>{} : it->second;
    });
    for (auto& handler : handlers) handler(payload);
}

void write_diagnostic(std::string_view text) {
    std::string line = fmt::format("[reelvane] {}\n", text);
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace reelvane::webview
