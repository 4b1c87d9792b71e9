#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace reelvane::platform {

// Which URL schemes a client may fetch, redirects included.
enum class Protocols { Https, Http, HttpOrHttps };

// The protocols an address of this scheme needs: an https address allows https only,
// an http address (the loopback stand-in site) http only.
Protocols protocols_of(std::string_view url);

// A transfer that gets less than a byte a second for this long has stalled.
inline constexpr std::chrono::seconds kDefaultStallTimeout{60};

// The error of a request ended by its cancel flag.
inline constexpr std::string_view kRequestCancelled = "request cancelled";

struct HttpOptions {
    // Limit of one whole request, from connecting to the last byte of the body.
    std::chrono::milliseconds total_timeout{30'000};
    // A request that receives (and sends) less than a byte a second for this long fails
    // as stalled, and so does one whose host name lookup and connection set-up (TLS
    // handshake included) take longer together; zero for no such limit.
    std::chrono::seconds stall_timeout = kDefaultStallTimeout;
    // When set, a request ends with kRequestCancelled once it is true: it is looked at
    // every few milliseconds. During a name lookup the request returns at once; elsewhere
    // its transfer ends first, at the next bytes or, while it waits, within about a second.
    const std::atomic<bool>* cancel = nullptr;
    Protocols protocols = Protocols::Https;
    // Redirects followed before a request fails.
    long max_redirects = 5;
    // Certificate authorities trusted in place of the system's, when set (a PEM file).
    std::filesystem::path ca_file;
    // When set, every redirect target (the absolute address) is handed to it before it
    // is requested; its error ends the request and becomes the request's error.
    std::function<std::expected<void, std::string>(std::string_view url)> check_redirect;
};

// What is known once the final answer's status line and headers have arrived.
struct ResponseHead {
    long status = 0;
    // Content-Length, when the answer announces an exact size.
    std::optional<std::uint64_t> content_length;
    // When the headers were in.
    std::chrono::steady_clock::time_point received{};
};

// A handler's error aborts the transfer and becomes the request's error text unchanged.
using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
using BodyHandler = std::function<std::expected<void, std::string>(std::span<const char> piece)>;

// The host of an https address, in lower case; nothing for another scheme or an address
// that does not parse. User names and ports are not part of it.
std::optional<std::string> https_host(std::string_view url);

// "404 Not Found": the code and its standard reason phrase, "<unknown status code>"
// for a code without one.
std::string status_with_reason(long status);

// Reads `text` as an absolute http or https address. Yields the address in normalized
// form, or what is wrong with it (a relative address, another scheme, bad syntax).
std::expected<std::string, std::string> parse_web_address(std::string_view text);

// A blocking HTTP client over libcurl. One object serves one thread at a time; its
// connections are kept between requests. TLS peers are verified. A request's transfer
// runs on a thread of its own while the calling thread waits; the handlers run on that
// thread, one at a time, and never after the request has returned. A request that ends
// during a name lookup (a cancel, a time-out) returns at once and leaves its transfer to
// end when the system resolver answers or gives up; while a few such transfers are still
// running, further lookups wait for one of them to end, within their own limits.
class HttpClient {
public:
    static std::expected<std::unique_ptr<HttpClient>, std::string> create(const HttpOptions& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET for the final answer's status line and headers (a proxy's reply to CONNECT is
    // not one). A short body is read and dropped so the connection stays open for the
    // next request; a long one ends the transfer. Blocks up to the client's time limit.
    // Fails only on transport errors, so every status comes back as a head.
    std::expected<ResponseHead, std::string> get_head(std::string_view url);

    // GET that streams the body: `on_head` once, then `on_body` for every piece as it
    // arrives. Blocks until the body has ended, a handler failed or the time limit ran out.
    std::expected<ResponseHead, std::string> get(std::string_view url, const HeadHandler& on_head,
                                                 const BodyHandler& on_body);

    // GET of a whole body of at most `max_bytes` (for small documents like manifests).
    std::expected<std::pair<ResponseHead, std::string>, std::string> get_text(std::string_view url,
                                                                              std::size_t max_bytes);

private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace reelvane::platform
