#include "webview/permissions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "common/ascii.h"

namespace reelvane::webview {

namespace {

// A scheme must start with a letter and then hold only letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    return std::ranges::all_of(scheme,
                               [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
};

// Splits "scheme://host[:port]" (no path, query or user info); nothing when `text` is
// not of that form.
std::optional<Origin> split_origin(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos || !is_scheme(text.substr(0, sep))) return std::nullopt;
    Origin origin{ascii_lowercase(text.substr(0, sep)), {}, {}};
    std::string_view authority = text.substr(sep + 3);
    // Any path, query, fragment, user info or space after the scheme makes the text something
    // other than a bare origin.
    if (authority.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;

    std::string_view host = authority;
    // A bracketed host keeps its brackets: "[::1]:9000" gives host "[::1]" and port "9000", while
    // "[::1]x" is refused.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
    } else {
        // Without brackets the first colon splits host from port, so "a:b:c" gives host "a" and
        // port "b:c", which then fails the digit check.
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (host.empty()) return std::nullopt;
    origin.host = ascii_lowercase(host);
    if (!authority.empty()) {
        std::string_view port = authority.substr(1);
        // The port must have one to five digits; anything else, an empty port after a colon
        // included, rejects the whole origin.
        if (port.empty() || port.size() > 5 ||
            !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        origin.port = std::string(port);
    }
    return origin;
}

constexpr std::array<std::string_view, 5> kApexHosts = {"www", "ar", "br", "na", "eu"};

}  // namespace

bool PermissionSet::allows_label(std::string_view label) const { return label == "main" || label.starts_with("tab_"); }

bool PermissionSet::allows_origin(std::string_view text) const {
    // The embedded origin is matched as exact text before any parsing.
    if (text == kEmbeddedOrigin) return true;
    auto origin = split_origin(text);
    if (!origin) return false;
    // Plain HTTP is allowed on any port, but only for these two hosts.
    if (origin->scheme == "http") return origin->host == "localhost" || origin->host == "127.0.0.1";
    // HTTPS with an explicit port is refused, and an empty apex domain refuses all HTTPS origins.
    if (origin->scheme != "https" || origin->port || apex_domain.empty()) return false;
    std::string apex = ascii_lowercase(apex_domain);
    if (origin->host == apex) return true;
    return std::ranges::any_of(kApexHosts, [&](std::string_view sub) {
        return origin->host.size() == sub.size() + 1 + apex.size() && origin->host.starts_with(sub) &&
               origin->host[sub.size()] == '.' && origin->host.ends_with(apex);
    });
}

std::string origin_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return {};
    // The authority runs from just after "://" up to the first '/', '?' or '#', or to the end of
    // the address.
    auto end = url.find_first_of("/?#", sep + 3);
    std::string_view authority = url.substr(sep + 3, end == std::string_view::npos ? url.npos : end - sep - 3);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string candidate = std::string(url.substr(0, sep)) + "://" + std::string(authority);
    auto origin = split_origin(candidate);
    if (!origin) return {};
    // Default ports are not part of an origin's written form.
    if ((origin->scheme == "http" && origin->port == "80") || (origin->scheme == "https" && origin->port == "443"))
        origin->port.reset();
    std::string out = origin->scheme + "://" + origin->host;
    if (origin->port) out += ":" + *origin->port;
    return out;
}

}  // namespace reelvane::webview
