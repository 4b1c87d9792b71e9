#pragma once

// Addresses read by libcurl's URL parser, for the HTTP client's own files.

#include <optional>
#include <string>
#include <string_view>

namespace reelvane::platform::http_detail {

// The absolute address a redirect's Location header points to, read against the address
// of the answer that carries it; nothing when either does not parse.
std::optional<std::string> redirect_target(std::string_view current_url, std::string_view location);

}  // namespace reelvane::platform::http_detail
