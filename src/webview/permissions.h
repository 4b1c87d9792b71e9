#pragma once

#include <string>
#include <string_view>

namespace reelvane::webview {

// Which webviews and page origins may use the page-side interface: webviews labelled
// "main" or "tab_*"; origins of the embedded pages, plain-HTTP pages of "localhost" or
// "127.0.0.1" on any port, and HTTPS pages of the product's apex domain and its hosts
// "www", "ar", "br", "na" and "eu".
struct PermissionSet {
    std::string apex_domain;

    bool allows_label(std::string_view label) const;
    // `origin` is scheme://host[:port] of the page's current address.
    bool allows_origin(std::string_view origin) const;
    bool allows(std::string_view label, std::string_view origin) const {
        return allows_label(label) && allows_origin(origin);
    }
};

// The scheme://host[:port] part of an absolute address; empty when it has none.
std::string origin_of(std::string_view url);

// The origin of the embedded pages.
inline constexpr std::string_view kEmbeddedOrigin = "reelvane://localhost";

}  // namespace reelvane::webview
