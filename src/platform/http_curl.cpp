#include "platform/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.h"

namespace reelvane::platform {

namespace {

std::once_flag curl_init_once;

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

const char* protocol_list(Protocols protocols) {
    switch (protocols) {
        case Protocols::Https: return "https";
        case Protocols::Http: return "http";
        case Protocols::HttpOrHttps: return "http,https";
    }
    return "https";
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `text` read by curl's URL parser.
std::expected<UrlHandle, CURLUcode> parse_url(std::string_view text) {
    UrlHandle url(curl_url(), &curl_url_cleanup);
    if (!url) return std::unexpected(CURLUE_OUT_OF_MEMORY);
    if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0); code != CURLUE_OK)
        return std::unexpected(code);
    return url;
}

std::expected<std::string, CURLUcode> url_part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (CURLUcode code = curl_url_get(url, which, &text, 0); code != CURLUE_OK) return std::unexpected(code);
    std::string value = text ? text : "";
    curl_free(text);
    return value;
}

enum class BodyMode { Discard, Stream };

// How far the request (its latest redirect hop) has got. Curl times out connecting and
// receiving alike; this tells which it was.
enum class Phase { Resolving, Connecting, Connected };

using Clock = std::chrono::steady_clock;

// A head-only request reads and drops a body up to this size, so its connection can serve
// the next request; a longer body ends the transfer and its connection.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

// How often a request with a cancel flag looks at it.
constexpr std::chrono::milliseconds kCancelPoll{5};

// libcurl cannot stop a name lookup that has begun: a transfer whose request returned
// during one (a cancel, a time-out) ends on its own once the system resolver answers or
// gives up. While this many such transfers are still running, a new lookup waits for one
// of them to end.
constexpr int kMaxLeftTransfers = 8;

// The transfers left to end on their own, counted from the moment their request returned.
struct LeftTransfers {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
    // Set once the program has begun to exit.
    bool exiting = false;
};

// Never destroyed: a transfer left behind may end while the program exits.
LeftTransfers& left_transfers() {
    static auto* left = new LeftTransfers;
    return *left;
}

// Runs at exit before libcurl's TLS library cleans up (it registered its own handler
// first), and waits for a left transfer that is freeing its handle.
void note_exit() {
    auto& left = left_transfers();
    std::lock_guard lock(left.mutex);
    left.exiting = true;
}

// The state of one request that the caller's handlers see, on the caller's thread.
struct Transfer {
    BodyMode mode = BodyMode::Stream;
    long max_redirects = 0;
    const HeadHandler* on_head = nullptr;
    const BodyHandler* on_body = nullptr;
    const std::function<std::expected<void, std::string>(std::string_view)>* check_redirect = nullptr;

    // Headers of the answer being read (each redirect hop starts a new one).
    long status = 0;
    std::optional<std::string> location;
    std::optional<std::uint64_t> content_length;
    long hops = 0;

    std::optional<ResponseHead> head;  // set once the final answer's headers are in
    bool stopped_after_head = false;
    std::size_t discarded = 0;
    std::optional<std::string> handler_error;

    void start_answer(std::string_view status_line) {
        status = 0;
        location.reset();
        content_length.reset();
        // "HTTP/1.1 200 OK" or "HTTP/2 200"
        auto space = status_line.find(' ');
        if (space != std::string_view::npos) {
            auto code = trim_ascii_space(status_line.substr(space + 1)).substr(0, 3);
            long value = 0;
            for (char c : code) {
                if (c < '0' || c > '9') break;
                value = value * 10 + (c - '0');
            }
            status = value;
        }
    }

    // False when libcurl is to abort the transfer. `current_url` is the address of the
    // answer the line belongs to.
    bool header_line(std::string_view line, std::string_view current_url) {
        if (starts_with_nocase(line, "http/")) {
            start_answer(line);
            return true;
        }
        if (starts_with_nocase(line, "location:")) {
            location = std::string(trim_ascii_space(line.substr(9)));
            return true;
        }
        if (starts_with_nocase(line, "content-length:")) {
            auto value = trim_ascii_space(line.substr(15));
            std::uint64_t size = 0;
            bool valid = !value.empty();
            for (char c : value) {
                if (c < '0' || c > '9') {
                    valid = false;
                    break;
                }
                size = size * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (valid) content_length = size;
            return true;
        }
        if (!trim_ascii_space(line).empty()) return true;

        // The blank line that ends one answer's headers.
        if (status >= 100 && status < 200) return true;
        if (status >= 300 && status < 400 && location && hops < max_redirects) {
            ++hops;
            return redirect_allowed(current_url);
        }
        head = ResponseHead{status, content_length, Clock::now()};
        if (mode == BodyMode::Discard) return true;
        if (on_head && *on_head) {
            if (auto accepted = (*on_head)(*head); !accepted) {
                handler_error = accepted.error();
                return false;
            }
        }
        return true;
    }

    // Whether the redirect about to be followed may go where it points, which is the
    // Location header read against the address of the answer that carries it.
    bool redirect_allowed(std::string_view current_url) {
        if (!check_redirect || !*check_redirect) return true;
        auto url = parse_url(current_url);
        std::optional<std::string> target;
        if (url && curl_url_set(url->get(), CURLUPART_URL, location->c_str(), 0) == CURLUE_OK)
            if (auto text = url_part(url->get(), CURLUPART_URL)) target = std::move(*text);
        if (!target) {
            handler_error = fmt::format("redirect to an unreadable address: {}", *location);
            return false;
        }
        if (auto allowed = (*check_redirect)(*target); !allowed) {
            handler_error = allowed.error();
            return false;
        }
        return true;
    }

    bool body_piece(std::span<const char> piece) {
        if (mode == BodyMode::Discard) {
            discarded += piece.size();
            if (discarded <= kMaxDiscardedBody) return true;
            stopped_after_head = true;
            return false;
        }
        if (on_body && *on_body) {
            if (auto written = (*on_body)(piece); !written) {
                handler_error = written.error();
                return false;
            }
        }
        return true;
    }
};

// A libcurl handle with the client's settings. It keeps its connections between requests.
struct Easy {
    CURL* curl = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        if (curl) curl_easy_cleanup(curl);
    }
};

// One request, shared by the calling thread and the thread that runs its transfer and owns
// the handle meanwhile. libcurl's header and body callbacks hand each piece over and wait
// for the calling thread's verdict, so the caller's handlers run on the caller's thread.
// Once the transfer is stopped, the callbacks end it instead. Only a transfer stopped
// during a name lookup is abandoned, that is, its request returns without waiting for it:
// its thread lets libcurl wind down as usual, the lookup included, and then frees the
// handle. Such a transfer starts no connection, so after the request has returned it does
// no more than wait for the system resolver.
struct Exchange {
    enum class Piece { None, Header, Body };

    explicit Exchange(std::shared_ptr<Easy> handle) : easy(std::move(handle)) {}

    std::shared_ptr<Easy> easy;
    std::mutex mutex;
    std::condition_variable changed;
    // A piece waiting for the calling thread's verdict; libcurl's buffers stay valid while
    // the transfer's thread waits.
    Piece piece = Piece::None;
    std::string_view data;
    std::string_view current_url;
    std::optional<bool> verdict;
    Phase phase = Phase::Resolving;
    // Set while a name lookup runs (or waits to begin).
    std::optional<Clock::time_point> lookup_started;
    bool finished = false;
    CURLcode code = CURLE_OK;
    // Set under `mutex` and the left transfers' mutex, so that waits on either see them.
    std::atomic<bool> stopped{false};
    std::atomic<bool> abandoned{false};

    // On the transfer's thread: false when libcurl is to abort the transfer.
    bool hand_over(Piece kind, std::string_view bytes) {
        char* url = nullptr;
        if (kind == Piece::Header) curl_easy_getinfo(easy->curl, CURLINFO_EFFECTIVE_URL, &url);
        std::unique_lock lock(mutex);
        if (stopped) return false;
        piece = kind;
        data = bytes;
        current_url = url ? url : "";
        verdict.reset();
        changed.notify_all();
        changed.wait(lock, [&] { return verdict.has_value() || stopped; });
        piece = Piece::None;
        return verdict.value_or(false) && !stopped;
    }

    // On the transfer's thread, before a name lookup: false when the lookup is not to run.
    bool lookup_begins() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return false;
            phase = Phase::Resolving;
            lookup_started = Clock::now();
            changed.notify_all();
        }
        auto& left = left_transfers();
        std::unique_lock lock(left.mutex);
        left.ended.wait(lock, [&] { return left.count < kMaxLeftTransfers || stopped; });
        return !stopped;
    }

    // On the transfer's thread: false when the transfer is not to go on to `next`.
    bool enter(Phase next) {
        std::lock_guard lock(mutex);
        phase = next;
        lookup_started.reset();
        return !stopped;
    }

    // On the calling thread, with `mutex` held: the transfer is to end; when `abandon`, the
    // request returns without waiting for it.
    void stop(bool abandon) {
        auto& left = left_transfers();
        {
            std::lock_guard lock(left.mutex);
            stopped = true;
            if (abandon) {
                ++left.count;
                abandoned = true;
            }
        }
        left.ended.notify_all();
        changed.notify_all();
    }
};

void run_transfer(const std::shared_ptr<Exchange>& exchange) {
    const CURLcode code = curl_easy_perform(exchange->easy->curl);
    {
        std::lock_guard lock(exchange->mutex);
        exchange->code = code;
        exchange->finished = true;
        if (!exchange->abandoned) {
            exchange->changed.notify_all();
            return;
        }
    }
    auto& left = left_transfers();
    std::unique_lock lock(left.mutex);
    if (left.exiting) {
        // The TLS library may be gone already, so the handle is left as it is: the exit
        // ends this thread.
        lock.unlock();
        for (;;) ::pause();
    }
    // Nobody waits for this transfer any more: its connections close here.
    exchange->easy.reset();
    --left.count;
    lock.unlock();
    left.ended.notify_all();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    return static_cast<Exchange*>(user)->hand_over(Exchange::Piece::Header, {data, length}) ? length : 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    return static_cast<Exchange*>(user)->hand_over(Exchange::Piece::Body, {data, length}) ? length : 0;
}

// A host name lookup starts (a cached host has none).
int on_resolver_start(void*, void*, void* user) { return static_cast<Exchange*>(user)->lookup_begins() ? 0 : 1; }

// A socket is about to connect to an address the name resolved to.
int on_socket_open(void* user, curl_socket_t, curlsocktype) {
    return static_cast<Exchange*>(user)->enter(Phase::Connecting) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// The connection is set up (TLS included) or reused, and the request goes out next.
int on_connected(void* user, char*, char*, int, int) {
    return static_cast<Exchange*>(user)->enter(Phase::Connected) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Called while the transfer moves and, while it waits, about once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->stopped ? 1 : 0;
}

// The stall limit holds resolving and connecting as a whole too, since no byte moves
// there: the limit of that phase, within the request's own.
std::chrono::milliseconds connect_timeout(const HttpOptions& options) {
    std::chrono::milliseconds limit = options.total_timeout;
    if (options.stall_timeout.count() > 0 && (limit.count() <= 0 || options.stall_timeout < limit))
        limit = options.stall_timeout;
    return limit;
}

std::string stall_detail(Phase phase, std::chrono::seconds limit) {
    const auto seconds = limit.count();
    switch (phase) {
        case Phase::Resolving: return fmt::format("stalled: the host name did not resolve within {} s", seconds);
        case Phase::Connecting: return fmt::format("stalled: the connection was not set up within {} s", seconds);
        case Phase::Connected: break;
    }
    return fmt::format("stalled: less than a byte a second for {} s", seconds);
}

long milliseconds(Clock::duration span) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

std::expected<std::shared_ptr<Easy>, std::string> make_easy(const HttpOptions& options) {
    auto easy = std::make_shared<Easy>();
    easy->curl = curl_easy_init();
    if (!easy->curl) return std::unexpected(std::string("libcurl could not create a handle"));
    CURL* curl = easy->curl;
    const char* protocols = protocol_list(options.protocols);
    const bool ok =
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout(options).count())) ==
            CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        // Only the final answer counts: a proxy's reply to CONNECT is no answer.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "reelvane") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, easy->error_buffer) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &on_socket_open) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_connected) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_timeout.count() > 0 ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count())) == CURLE_OK;
    if (!ok) return std::unexpected(std::string("libcurl rejected the client settings"));
    if (!options.ca_file.empty() && curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str()) != CURLE_OK)
        return std::unexpected(std::string("libcurl rejected the certificate file setting"));
    return easy;
}

}  // namespace

Protocols protocols_of(std::string_view url) {
    return starts_with_nocase(url, "http://") ? Protocols::Http : Protocols::Https;
}

std::optional<std::string> https_host(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    const auto scheme = url_part(parsed->get(), CURLUPART_SCHEME);
    const auto host = url_part(parsed->get(), CURLUPART_HOST);
    if (!scheme || !host || *scheme != "https" || host->empty()) return std::nullopt;
    return ascii_lowercase(*host);
}

std::string status_with_reason(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::expected<std::string, std::string> parse_web_address(std::string_view text) {
    // The scheme is read here, so that a relative address and another scheme get errors
    // of their own; curl then checks the rest.
    auto colon = text.find(':');
    auto is_scheme_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
        !std::ranges::all_of(text.substr(0, colon), is_scheme_char))
        return std::unexpected("relative address without a base");
    const std::string scheme = ascii_lowercase(text.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(fmt::format("scheme {:?} is not allowed, only http and https", scheme));

    auto url = parse_url(text);
    if (!url) return std::unexpected(curl_url_strerror(url.error()));
    auto normalized = url_part(url->get(), CURLUPART_URL);
    if (!normalized) return std::unexpected(curl_url_strerror(normalized.error()));
    return *normalized;
}

struct HttpClient::Handle {
    HttpOptions options;
    // The handle of the requests to come; a fresh one replaces it after a request that
    // returned without its transfer.
    std::shared_ptr<Easy> easy;

    std::expected<ResponseHead, std::string> perform(std::string_view url, Transfer& transfer) {
        transfer.max_redirects = options.max_redirects;
        transfer.check_redirect = &options.check_redirect;
        const std::string address(url);
        if (!easy) {
            auto fresh = make_easy(options);
            if (!fresh) return std::unexpected(fresh.error());
            easy = std::move(*fresh);
        }
        auto exchange = std::make_shared<Exchange>(easy);
        CURL* curl = easy->curl;
        easy->error_buffer[0] = '\0';
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        for (CURLoption data : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_XFERINFODATA,
                                CURLOPT_RESOLVER_START_DATA, CURLOPT_SOCKOPTDATA, CURLOPT_PREREQDATA})
            curl_easy_setopt(curl, data, exchange.get());

        const auto started = Clock::now();
        std::thread worker;
        try {
            worker = std::thread(run_transfer, exchange);
        } catch (const std::system_error& error) {
            return std::unexpected(fmt::format("error sending request for url ({}): no thread for the transfer: {}",
                                               address, error.what()));
        }
        if (auto returned_early = serve(*exchange, transfer, address, started)) {
            worker.detach();
            easy.reset();
            return std::unexpected(std::move(*returned_early));
        }
        worker.join();

        if (transfer.handler_error) return std::unexpected(*transfer.handler_error);
        if (exchange->stopped && exchange->code != CURLE_OK) return std::unexpected(std::string(kRequestCancelled));
        // A head-only request has its answer once the headers are in, whatever the body did.
        if ((transfer.stopped_after_head || transfer.mode == BodyMode::Discard) && transfer.head) return *transfer.head;
        if (exchange->code != CURLE_OK) {
            const char* detail = easy->error_buffer[0] ? easy->error_buffer : curl_easy_strerror(exchange->code);
            return std::unexpected(failure(address, exchange->code, detail, exchange->phase, started));
        }
        if (!transfer.head) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            transfer.head = ResponseHead{status, transfer.content_length, Clock::now()};
        }
        return *transfer.head;
    }

    // Runs the caller's side of the transfer until it finishes; a cancel stops it. A cancel
    // during a name lookup, or a lookup past the request's limits (libcurl would wait there
    // for the resolver to give up), abandons the transfer instead and yields the request's
    // error.
    std::optional<std::string> serve(Exchange& exchange, Transfer& transfer, std::string_view address,
                                     Clock::time_point started) {
        std::unique_lock lock(exchange.mutex);
        while (!exchange.finished) {
            if (!exchange.stopped && options.cancel && options.cancel->load()) {
                exchange.stop(exchange.lookup_started.has_value());
                if (exchange.abandoned) return std::string(kRequestCancelled);
            }
            if (exchange.piece != Exchange::Piece::None && !exchange.verdict && !exchange.stopped) {
                const auto kind = exchange.piece;
                const auto data = exchange.data;
                const auto current_url = exchange.current_url;
                lock.unlock();
                const bool accepted = kind == Exchange::Piece::Header ? transfer.header_line(data, current_url)
                                                                      : transfer.body_piece(data);
                lock.lock();
                exchange.verdict = accepted;
                exchange.changed.notify_all();
                continue;
            }
            std::optional<Clock::time_point> wake;
            if (exchange.lookup_started) {
                const auto deadline = lookup_deadline(*exchange.lookup_started, started);
                if (deadline && Clock::now() >= *deadline) {
                    exchange.stop(true);
                    return failure(
                        address, CURLE_OPERATION_TIMEDOUT,
                        fmt::format("Resolving timed out after {} milliseconds", milliseconds(Clock::now() - started)),
                        Phase::Resolving, started);
                }
                wake = deadline;
            }
            if (options.cancel && !exchange.stopped)
                wake = std::min(wake.value_or(Clock::time_point::max()), Clock::now() + kCancelPoll);
            if (wake)
                exchange.changed.wait_until(lock, *wake);
            else
                exchange.changed.wait(lock);
        }
        return std::nullopt;
    }

    // When a name lookup that began at `lookup_started` has run out of time.
    std::optional<Clock::time_point> lookup_deadline(Clock::time_point lookup_started,
                                                     Clock::time_point started) const {
        std::optional<Clock::time_point> deadline;
        if (const auto limit = connect_timeout(options); limit.count() > 0) deadline = lookup_started + limit;
        if (options.total_timeout.count() > 0)
            deadline = std::min(deadline.value_or(Clock::time_point::max()), started + options.total_timeout);
        return deadline;
    }

    std::string failure(std::string_view address, CURLcode code, std::string detail, Phase phase,
                        Clock::time_point started) const {
        // A time-out before the total limit is the stall limit, of whichever phase it was in.
        if (code == CURLE_OPERATION_TIMEDOUT && options.stall_timeout.count() > 0 &&
            options.total_timeout.count() > 0 && Clock::now() - started < options.total_timeout)
            detail = stall_detail(phase, options.stall_timeout);
        return fmt::format("error sending request for url ({}): {}", address, detail);
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const HttpOptions& options) {
    CURLcode init = CURLE_OK;
    std::call_once(curl_init_once, [&] {
        init = curl_global_init(CURL_GLOBAL_DEFAULT);
        std::atexit(note_exit);
    });
    if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));

    auto handle = std::make_unique<Handle>();
    handle->options = options;
    auto easy = make_easy(options);
    if (!easy) return std::unexpected(easy.error());
    handle->easy = std::move(*easy);
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle)));
}

std::expected<ResponseHead, std::string> HttpClient::get_head(std::string_view url) {
    Transfer transfer;
    transfer.mode = BodyMode::Discard;
    return handle_->perform(url, transfer);
}

std::expected<ResponseHead, std::string> HttpClient::get(std::string_view url, const HeadHandler& on_head,
                                                         const BodyHandler& on_body) {
    Transfer transfer;
    transfer.on_head = &on_head;
    transfer.on_body = &on_body;
    return handle_->perform(url, transfer);
}

std::expected<std::pair<ResponseHead, std::string>, std::string> HttpClient::get_text(std::string_view url,
                                                                                      std::size_t max_bytes) {
    std::string body;
    HeadHandler head_check = [&](const ResponseHead& head) -> std::expected<void, std::string> {
        if (head.content_length && *head.content_length > max_bytes)
            return std::unexpected(fmt::format("answer larger than {} bytes", max_bytes));
        return {};
    };
    BodyHandler collect = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        if (body.size() + piece.size() > max_bytes)
            return std::unexpected(fmt::format("answer larger than {} bytes", max_bytes));
        body.append(piece.data(), piece.size());
        return {};
    };
    auto head = get(url, head_check, collect);
    if (!head) return std::unexpected(head.error());
    return std::pair{*head, std::move(body)};
}

}  // namespace reelvane::platform
