#include "webview/embedded_pages.h"

#include <brotli/decode.h>

#include <memory>

#include <fmt/format.h>

#include "webview/permissions.h"

namespace reelvane::webview {

namespace generated {
extern const unsigned char index_html_br[];
extern const std::size_t index_html_br_size;
extern const unsigned char stopped_html_br[];
extern const std::size_t stopped_html_br_size;
}  // namespace generated

std::vector<EmbeddedFile> embedded_pages() {
    return {{"/index.html", "text/html; charset=utf-8",
             std::span<const std::uint8_t>(generated::index_html_br, generated::index_html_br_size)},
            {"/stopped.html", "text/html; charset=utf-8",
             std::span<const std::uint8_t>(generated::stopped_html_br, generated::stopped_html_br_size)}};
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::unexpected("cannot start the Brotli decoder");

    std::string out;
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    std::uint8_t buffer[16384];
    for (;;) {
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::unexpected("trailing bytes after the Brotli stream");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return std::unexpected("the Brotli stream is cut short");
            case BROTLI_DECODER_RESULT_ERROR:
                return std::unexpected(std::string("damaged Brotli stream: ") +
                                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

}  // namespace reelvane::webview

namespace reelvane::webview {

std::string page_url(const std::optional<std::string>& url) {
    std::string base = std::string(kEmbeddedOrigin) + "/";
    if (!url || url->empty()) return base + "index.html";
    auto colon = url->find(':');
    auto first_special = url->find_first_of("/?#");
    bool absolute =
        colon != std::string::npos && colon > 0 && (first_special == std::string::npos || colon < first_special);
    if (absolute) return *url;
    std::string_view path = *url;
    while (path.starts_with('/')) path.remove_prefix(1);
    return base + std::string(path);
}

std::string stopped_page_url(std::string_view address) {
    std::string url = page_url("stopped.html") + "?address=";
    for (unsigned char c : address) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
            url += static_cast<char>(c);
        else
            url += fmt::format("%{:02X}", c);
    }
    return url;
}

bool is_stopped_page(std::string_view url) {
    const std::string page = page_url("stopped.html");
    return url.starts_with(page) && (url.size() == page.size() || url[page.size()] == '?' || url[page.size()] == '#');
}

}  // namespace reelvane::webview
