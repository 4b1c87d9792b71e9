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

    // Whether a webview labelled `label` that shows a page of `origin` may use the page
    // interface; when not, writes the refusal line to standard error.
    bool admit(std::string_view label, std::string_view origin) const;

    // Runs every handler of `event` on the calling thread with `payload`. Handlers may
    // add listeners while they run.
    void deliver(std::string_view event, const std::string& payload) const;

private:
    PermissionSet permissions_;
    Locked<std::map<std::string, std::vector<EventHandler>, std::less<>>> handlers_;
};

// Writes one "[reelvane] ..." diagnostic line to standard error in a single write.
void write_diagnostic(std::string_view text);

}  // namespace reelvane::webview
