/*
 * Runs HTTP GET requests through libcurl, each on a TransferThread whose handle carries the
 * client's protocol, time, redirect and certificate settings. create builds the Handle and its
 * first transfer thread up front. get_head, get and get_text each build a ResponseReader for one
 * request and pass it to Handle::perform, which runs the transfer and turns its end, the reader's
 * state and curl's result code into a ResponseHead or an error text. A transfer left behind by a
 * stopped lookup is dropped, and the next request builds a fresh one. get_text adds a size cap on
 * top of get.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "platform/http_response_reader.h"
#include "platform/http_transfer_thread.h"

namespace reelvane::platform {

namespace {

using http_detail::Clock;
using http_detail::Phase;
using http_detail::ResponseReader;
using http_detail::TransferThread;

// The comma-separated protocol names libcurl takes; the final return covers a value outside the
// enum.
const char* protocol_list(Protocols protocols) {
    switch (protocols) {
        case Protocols::Https: return "https";
        case Protocols::Http: return "http";
        case Protocols::HttpOrHttps: return "http,https";
    }
    return "https";
}

// The stall limit holds resolving and connecting as a whole too, since no byte moves
// there: the limit of that phase, within the request's own.
std::chrono::milliseconds connect_timeout(const HttpOptions& options) {
    // Traced: a total of 30000 ms with a stall of 10000 gives 10000; a total of 0 with a stall of
    // 10000 gives 10000; a stall of 0 keeps the total, which may also be 0.
    std::chrono::milliseconds limit = options.total_timeout;
    if (options.stall_timeout.count() > 0 && (limit.count() <= 0 || options.stall_timeout < limit))
        limit = options.stall_timeout;
    return limit;
}

std::string stall_detail(Phase phase, std::chrono::seconds limit) {
    const auto seconds = limit.count();
    switch (phase) {
        case Phase::WaitingForLookupSlot:
            return fmt::format(
                "stalled: no host name lookup slot came free within {} s ({} abandoned lookups hold them)", seconds,
                http_detail::kAbandonedLookupSlots);
        case Phase::Resolving: return fmt::format("stalled: the host name did not resolve within {} s", seconds);
        case Phase::Connecting: return fmt::format("stalled: the connection was not set up within {} s", seconds);
        case Phase::Connected: break;
    }
    // The Connected phase ends here, matching the low-speed check set below: under one byte a
    // second over the stall time.
    return fmt::format("stalled: less than a byte a second for {} s", seconds);
}

// A transfer thread whose handle has the client's settings.
std::expected<std::shared_ptr<TransferThread>, std::string> make_transfer_thread(const HttpOptions& options) {
    auto transfer = TransferThread::create(
        {.cancel = options.cancel, .lookup = connect_timeout(options), .total = options.total_timeout});
    if (!transfer) return transfer;
    CURL* curl = (*transfer)->handle();
    const char* protocols = protocol_list(options.protocols);
    // The chain stops at the first option curl rejects. Redirects get the same protocol list, so a
    // redirect cannot move to a scheme the request itself may not use.
    const bool ok =
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout(options).count())) ==
            CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects) == CURLE_OK &&
        // Only the final answer counts: a proxy's reply to CONNECT is no answer.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "reelvane") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_timeout.count() > 0 ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count())) == CURLE_OK;
    if (!ok) return std::unexpected(std::string("libcurl rejected the client settings"));
    // The certificate file is only set when one is given.
    if (!options.ca_file.empty() && curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str()) != CURLE_OK)
        return std::unexpected(std::string("libcurl rejected the certificate file setting"));
    return transfer;
}

}  // namespace

struct HttpClient::Handle {
    HttpOptions options;
    // Runs the requests to come; a fresh one replaces it after a request that returned
    // without its transfer.
    std::shared_ptr<TransferThread> transfer;

    std::expected<ResponseHead, std::string> perform(std::string_view url, ResponseReader& reader) {
        const std::string address(url);
        // The transfer is null only after an earlier request left its transfer behind.
        if (!transfer) {
            auto fresh = make_transfer_thread(options);
            if (!fresh) return std::unexpected(fresh.error());
            transfer = std::move(*fresh);
        }
        const auto started = Clock::now();
        const auto end = transfer->run(address, reader, started);
        // run leaves a transfer behind only when it stopped it during a host name lookup, on a
        // cancel or on the lookup deadline; its thread still holds the handle, so this client
        // drops it.
        if (end.left_behind) {
            transfer.reset();
            return std::unexpected(end.cancelled ? std::string(kRequestCancelled) : failure(address, end, started));
        }
        // A handler's refusal is checked first: it makes curl end with its own write error, and
        // that error would otherwise become the message.
        if (reader.handler_error()) return std::unexpected(*reader.handler_error());
        // A cancel that came after the transfer had already finished with CURLE_OK still yields
        // the answer.
        if (end.cancelled && end.code != CURLE_OK) return std::unexpected(std::string(kRequestCancelled));
        // A head-only request has its answer once the headers are in, whatever the body did.
        if (reader.wants_head_only() && reader.head()) return *reader.head();
        if (end.code != CURLE_OK) return std::unexpected(failure(address, end, started));
        if (reader.head()) return *reader.head();
        long status = 0;
        // status stays 0 if curl cannot report a code.
        curl_easy_getinfo(transfer->handle(), CURLINFO_RESPONSE_CODE, &status);
        return reader.head_with_status(status);
    }

    std::string failure(std::string_view address, const http_detail::TransferEnd& end,
                        Clock::time_point started) const {
        // Without a stall time-out, curl's own error text is kept.
        std::string detail = end.detail;
        // A time-out before the total limit is the stall limit, of whichever phase it was in.
        if (end.code == CURLE_OPERATION_TIMEDOUT && options.stall_timeout.count() > 0 &&
            options.total_timeout.count() > 0 && Clock::now() - started < options.total_timeout)
            detail = stall_detail(end.phase, options.stall_timeout);
        return fmt::format("error sending request for url ({}): {}", address, detail);
    }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::~HttpClient() = default;

// The first transfer thread is built here, so a rejected setting fails create rather than the
// first request.
std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const HttpOptions& options) {
    auto handle = std::make_unique<Handle>();
    handle->options = options;
    auto transfer = make_transfer_thread(options);
    if (!transfer) return std::unexpected(transfer.error());
    handle->transfer = std::move(*transfer);
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle)));
}

std::expected<ResponseHead, std::string> HttpClient::get_head(std::string_view url) {
    auto reader = ResponseReader::head_only(handle_->options.max_redirects, handle_->options.check_redirect);
    return handle_->perform(url, reader);
}

std::expected<ResponseHead, std::string> HttpClient::get(std::string_view url, const HeadHandler& on_head,
                                                         const BodyHandler& on_body) {
    auto reader =
        ResponseReader::streaming(handle_->options.max_redirects, handle_->options.check_redirect, on_head, on_body);
    return handle_->perform(url, reader);
}

std::expected<std::pair<ResponseHead, std::string>, std::string> HttpClient::get_text(std::string_view url,
                                                                                      std::size_t max_bytes) {
    std::string body;
    // Content-Length is checked before any body arrives; an answer without that header is held
    // only by the per-piece check.
    HeadHandler head_check = [&](const ResponseHead& head) -> std::expected<void, std::string> {
        if (head.content_length && *head.content_length > max_bytes)
            return std::unexpected(fmt::format("answer larger than {} bytes", max_bytes));
        return {};
    };
    BodyHandler collect = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        // Traced with max_bytes 1000: after 900 bytes, a piece of 200 makes 1100, so the request
        // fails and the body is not returned.
        if (body.size() + piece.size() > max_bytes)
            return std::unexpected(fmt::format("answer larger than {} bytes", max_bytes));
        body.append(piece.data(), piece.size());
        return {};
    };
    // Both handlers capture locals by reference, which stay alive until get returns.
    auto head = get(url, head_check, collect);
    if (!head) return std::unexpected(head.error());
    return std::pair{*head, std::move(body)};
}

}  // namespace reelvane::platform
