#pragma once

// A libcurl handle whose transfers run on a thread of their own, for the HTTP client's own
// files.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http_response_reader.h"

namespace reelvane::platform::http_detail {

using Clock = std::chrono::steady_clock;

// A request whose transfer is stopped during a name lookup returns without it, since
// libcurl cannot stop a lookup that has begun; the transfer ends on its own once the
// system resolver answers or gives up. While this many such lookups are still running, a
// new lookup waits for one of them to end.
inline constexpr int kAbandonedLookupSlots = 8;

// How far a transfer (its latest redirect hop) has got. Curl times out connecting and
// receiving alike; this tells which it was.
enum class Phase { WaitingForLookupSlot, Resolving, Connecting, Connected };

// When a request stops waiting for its transfer.
struct TransferLimits {
    // Looked at every few milliseconds when set: the transfer ends at once, or, during a
    // name lookup, is left to end on its own.
    const std::atomic<bool>* cancel = nullptr;
    // Limit of a name lookup, its wait for a slot included; zero for none. Past it the
    // transfer is left to end on its own.
    std::chrono::milliseconds lookup{0};
    // Limit of the whole request, which ends a name lookup too; zero for none.
    std::chrono::milliseconds total{0};
};

// How a transfer ended, or why its request stopped waiting for it.
struct TransferEnd {
    CURLcode code = CURLE_OK;
    // libcurl's account of a failure, or ours.
    std::string detail;
    Phase phase = Phase::Resolving;
    // Ended by the cancel flag.
    bool cancelled = false;
    // The request returned during a name lookup and the transfer goes on without it.
    bool left_behind = false;
};

// A libcurl handle, kept with its connections between requests, that runs one request's
// transfer at a time on a thread of its own. The reader's handlers run on that thread
// while the calling thread waits; none runs once the request has returned.
class TransferThread : public std::enable_shared_from_this<TransferThread> {
public:
    // A handle with the transfer's own callbacks set; the caller adds its settings.
    static std::expected<std::shared_ptr<TransferThread>, std::string> create(const TransferLimits& limits);
    ~TransferThread();
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    CURL* handle() const { return curl_; }

    // Fetches `url` into `reader` and blocks until the transfer has ended, or until a cancel
    // or the lookup limit ends the request during a name lookup: such a transfer is left
    // behind, it holds this object until it ends, and this object runs no other request.
    // `started` is when the request began.
    TransferEnd run(const std::string& url, ResponseReader& reader, Clock::time_point started);

private:
    explicit TransferThread(const TransferLimits& limits) : limits_(limits) {}
    static void perform(std::shared_ptr<TransferThread> self);
    std::optional<Clock::time_point> lookup_deadline(Clock::time_point started) const;
    void stop(bool leave_behind);

    // libcurl's callbacks, on the transfer's thread.
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_write(char* data, size_t size, size_t count, void* user);
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int on_resolver_start(void*, void*, void* user);
    static int on_socket_open(void* user, curl_socket_t, curlsocktype);
    static int on_connected(void* user, char*, char*, int, int);
    bool lookup_begins();
    bool enter(Phase next);

    const TransferLimits limits_;
    CURL* curl_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};

    // The running request's state, guarded by `mutex_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    ResponseReader* reader_ = nullptr;
    Phase phase_ = Phase::Resolving;
    // Set while a name lookup runs or waits for a slot.
    std::optional<Clock::time_point> lookup_started_;
    bool finished_ = false;
    CURLcode code_ = CURLE_OK;
    // Set under `mutex_` and the slots' mutex, so that waits on either see them.
    std::atomic<bool> stopped_{false};
    std::atomic<bool> left_behind_{false};
};

}  // namespace reelvane::platform::http_detail
