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

// The files built into the program: the splash page "/index.html".
std::vector<EmbeddedFile> embedded_pages();

// The decompressed bytes of a Brotli stream; an error for a damaged or cut stream.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace reelvane::webview

namespace reelvane::webview {

// The address a window or navigation loads: an absolute address unchanged, a relative one
// as the embedded file of that path, nothing (or the empty text) as the embedded
// "index.html".
std::string page_url(const std::optional<std::string>& url);

}  // namespace reelvane::webview
