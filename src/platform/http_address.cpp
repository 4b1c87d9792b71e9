/*
 * Wraps libcurl's URL parser so the HTTP client can resolve a redirect's target, choose the
 * protocols a request may use, read the lowercase host of an https address and check an address
 * given as text. parse_url owns a parsed handle, and url_part copies one part of it out of curl's
 * memory. Each public function parses first, reads only the parts it needs and turns any curl
 * failure into nothing or an error text.
 */
#include "platform/http_address.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <memory>

#include <fmt/format.h>

#include "common/ascii.h"
#include "platform/http.h"

namespace reelvane::platform {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `text` read by curl's URL parser.
std::expected<UrlHandle, CURLUcode> parse_url(std::string_view text) {
    // The handle frees itself on every return path below.
    UrlHandle url(curl_url(), &curl_url_cleanup);
    if (!url) return std::unexpected(CURLUE_OUT_OF_MEMORY);
    // The view is copied because curl wants a NUL-ended string and a view need not end in one.
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0); code != CURLUE_OK)
        return std::unexpected(code);
    return url;
}

std::expected<std::string, CURLUcode> url_part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (CURLUcode code = curl_url_get(url, which, &text, 0); code != CURLUE_OK) return std::unexpected(code);
    // curl owns the returned text, so it is copied before curl_free; a null text gives an empty
    // string.
    std::string value = text ? text : "";
    curl_free(text);
    return value;
}

}  // namespace

std::optional<std::string> http_detail::redirect_target(std::string_view current_url, std::string_view location) {
    auto url = parse_url(current_url);
    // Setting a URL on a handle that already holds an absolute one resolves a relative location
    // against it, so "../z" read from ".../x/y" becomes ".../z".
    if (!url || curl_url_set(url->get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto target = url_part(url->get(), CURLUPART_URL);
    if (!target) return std::nullopt;
    return std::move(*target);
}

Protocols protocols_of(std::string_view url) {
    return starts_with_nocase(url, "http://") ? Protocols::Http : Protocols::Https;
}

std::optional<std::string> https_host(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    const auto scheme = url_part(parsed->get(), CURLUPART_SCHEME);
    const auto host = url_part(parsed->get(), CURLUPART_HOST);
    if (!scheme || !host || *scheme != "https" || host->empty()) return std::nullopt;
    // Lowercased, so hosts that differ only in case compare equal.
    return ascii_lowercase(*host);
}

std::expected<std::string, std::string> parse_web_address(std::string_view text) {
    // The scheme is read here, so that a relative address and another scheme get errors
    // of their own; curl then checks the rest.
    auto colon = text.find(':');
    auto is_scheme_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    // Traced: "/path" has no colon and "1a:b" starts with a digit, so both count as relative;
    // "localhost:8080" passes this check and then fails on the scheme "localhost".
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::ranges::all_of(text.substr(0, colon), is_scheme_char))
        return std::unexpected("relative address without a base");
    const std::string scheme = ascii_lowercase(text.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(fmt::format("scheme {:?} is not allowed, only http and https", scheme));

    auto url = parse_url(text);
    if (!url) return std::unexpected(curl_url_strerror(url.error()));
    // The result is the text curl rebuilds from the parsed parts, not the input.
    auto normalized = url_part(url->get(), CURLUPART_URL);
    if (!normalized) return std::unexpected(curl_url_strerror(normalized.error()));
    return *normalized;
}

}  // namespace reelvane::platform
