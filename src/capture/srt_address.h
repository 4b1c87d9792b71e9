#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace reelvane::capture {

// Accepts only "srt://host:port" with an optional "?query": a host of letters, digits,
// ".", "-", "_" or a bracketed IPv6 address, a port of 1 to 65535, and no blanks or
// control characters anywhere. The address is then handed on as one argument.
std::expected<void, std::string> check_srt_address(std::string_view address);

// The address as log lines show it: up to, not including, its first "?".
std::string srt_for_log(std::string_view address);

// `text` with the value of every "passphrase=" and "streamid=" (any case) cut out up to
// the end of its parameter (the next "&", blank or control character), whatever it holds,
// so that no stream secret reaches a log line, an error text or an event.
std::string redact_stream_secrets(std::string_view text);

}  // namespace reelvane::capture
