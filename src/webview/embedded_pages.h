#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace reelvane::webview {

// One file the program carries, stored compressed with Brotli and served under
// reelvane://localhost`path`.
struct EmbeddedFile {
    std::string path;  // "/index.html"
    std::string mime_type;
    std::span<const std::uint8_t> brotli;
};

// The files built into the program: the splash page "/index.html" and "/stopped.html",
// the page a window shows when its page keeps taking its web process down.
std::vector<EmbeddedFile> embedded_pages();

// The decompressed bytes of a Brotli stream; an error for a damaged or cut stream.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace reelvane::webview

namespace reelvane::webview {

// The address a window or navigation loads: an absolute address unchanged, a relative one
// as the embedded file of that path, nothing (or the empty text) as the embedded
// "index.html".
std::string page_url(const std::optional<std::string>& url);

// The embedded page that says the web application stopped working and offers to load
// `address` again (given to it percent-encoded in its query).
std::string stopped_page_url(std::string_view address);
// Whether `url` is that page, for any address.
bool is_stopped_page(std::string_view url);

}  // namespace reelvane::webview
