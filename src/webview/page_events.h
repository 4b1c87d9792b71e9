#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/locked.h"
#include "webview/permissions.h"
#include "webview/shell.h"

namespace reelvane::webview {

// The native listeners of page events and the permission check in front of them.
// Both shells deliver every page message through here.
class PageEvents {
public:
    explicit PageEvents(PermissionSet permissions) : permissions_(std::move(permissions)) {}

    const PermissionSet& permissions() const { return permissions_; }

    void listen(std::string_view event, EventHandler handler);
    void on_refused(std::string_view event, RefusalHandler handler);

    // Whether a webview labelled `label` that shows a page of `origin` may use the page
    // interface; when not, writes the refusal line to standard error.
    bool admit(std::string_view label, std::string_view origin) const;

    // Runs every handler of `event` on the calling thread with `payload`, once the payload
    // passed the caps on page messages (bridge::check_payload); a refused one is logged
    // and runs the event's refusal handlers instead. Handlers may add listeners while
    // they run.
    void deliver(std::string_view event, const std::string& payload) const;

private:
    template <typename Handler>
    using HandlerMap = std::map<std::string, std::vector<Handler>, std::less<>>;
    template <typename Handler>
    static void add(Locked<HandlerMap<Handler>>& map, std::string_view event, Handler handler);
    template <typename Handler>
    static std::vector<Handler> of(const Locked<HandlerMap<Handler>>& map, std::string_view event);

    PermissionSet permissions_;
    Locked<HandlerMap<EventHandler>> handlers_;
    Locked<HandlerMap<RefusalHandler>> refusal_handlers_;
};

// Writes one "[reelvane] ..." diagnostic line to standard error in a single write, its
// control characters escaped as in the application log, line feeds included: outside text
// in a diagnostic (a manifest's version, an address) cannot start a line of its own.
void write_diagnostic(std::string_view text);

}  // namespace reelvane::webview
