#include "platform/http_transfer_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace reelvane::platform::http_detail {

namespace {

// How often a request with a cancel flag looks at it.
constexpr std::chrono::milliseconds kCancelPoll{5};

// The lookups left behind, each counted from the moment its request returned until its
// transfer has ended.
struct LookupSlots {
    std::mutex mutex;
    std::condition_variable freed;
    int taken = 0;
    // Set once the program has begun to exit.
    bool exiting = false;
};

// Never destroyed: a transfer left behind may end while the program exits.
LookupSlots& lookup_slots() {
    static auto* slots = new LookupSlots;
    return *slots;
}

// Runs at exit before libcurl's TLS library cleans up (it registered its own handler
// first), and waits for a transfer left behind that is freeing its handle.
void note_exit() {
    auto& slots = lookup_slots();
    std::lock_guard lock(slots.mutex);
    slots.exiting = true;
}

CURLcode init_curl_once() {
    static const CURLcode init = [] {
        const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code == CURLE_OK) std::atexit(note_exit);
        return code;
    }();
    return init;
}

// The words libcurl has for a lookup past the request's limit, and ours for a wait for a
// slot.
std::string lookup_timeout_detail(Phase phase, Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (phase == Phase::WaitingForLookupSlot)
        return fmt::format("Timed out after {} milliseconds waiting for a free host name lookup slot", ms);
    return fmt::format("Resolving timed out after {} milliseconds", ms);
}

}  // namespace

std::expected<std::shared_ptr<TransferThread>, std::string> TransferThread::create(const TransferLimits& limits) {
    if (const CURLcode init = init_curl_once(); init != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(init)));
    std::shared_ptr<TransferThread> transfer(new TransferThread(limits));
    CURL* curl = transfer->curl_ = curl_easy_init();
    if (!curl) return std::unexpected(std::string("libcurl could not create a handle"));
    void* self = transfer.get();
    const bool ok = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer->error_buffer_) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_HEADERDATA, self) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_WRITEDATA, self) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, self) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &on_resolver_start) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, self) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &on_socket_open) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, self) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_connected) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_PREREQDATA, self) == CURLE_OK;
    if (!ok) return std::unexpected(std::string("libcurl rejected the transfer's callbacks"));
    return transfer;
}

TransferThread::~TransferThread() {
    if (curl_) curl_easy_cleanup(curl_);
}

// Only a transfer stopped during a name lookup is left behind: such a transfer has started
// no connection, and its callbacks refuse to go on once stopped, so after the request has
// returned it does no more than wait for the system resolver. The handlers run with
// `mutex_` held, which the request holds whenever it decides to stop, so none runs after
// the request has returned.
TransferEnd TransferThread::run(const std::string& url, ResponseReader& reader, Clock::time_point started) {
    reader_ = &reader;
    phase_ = Phase::Resolving;
    lookup_started_.reset();
    finished_ = false;
    code_ = CURLE_OK;
    stopped_ = false;
    error_buffer_[0] = '\0';
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());

    std::thread worker;
    try {
        worker = std::thread(&TransferThread::perform, shared_from_this());
    } catch (const std::system_error& error) {
        return {.code = CURLE_FAILED_INIT, .detail = fmt::format("no thread for the transfer: {}", error.what())};
    }
    std::unique_lock lock(mutex_);
    while (!finished_) {
        if (!stopped_ && limits_.cancel && limits_.cancel->load()) {
            stop(lookup_started_.has_value());
            if (left_behind_) {
                worker.detach();
                return {.code = CURLE_ABORTED_BY_CALLBACK, .phase = phase_, .cancelled = true, .left_behind = true};
            }
        }
        std::optional<Clock::time_point> wake;
        if (lookup_started_) {
            const auto deadline = lookup_deadline(started);
            if (deadline && Clock::now() >= *deadline) {
                stop(true);
                worker.detach();
                return {.code = CURLE_OPERATION_TIMEDOUT,
                        .detail = lookup_timeout_detail(phase_, Clock::now() - started),
                        .phase = phase_,
                        .left_behind = true};
            }
            wake = deadline;
        }
        if (limits_.cancel && !stopped_)
            wake = std::min(wake.value_or(Clock::time_point::max()), Clock::now() + kCancelPoll);
        if (wake)
            changed_.wait_until(lock, *wake);
        else
            changed_.wait(lock);
    }
    lock.unlock();
    worker.join();
    std::string detail;
    if (code_ != CURLE_OK) detail = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code_);
    return {.code = code_, .detail = std::move(detail), .phase = phase_, .cancelled = stopped_};
}

std::optional<Clock::time_point> TransferThread::lookup_deadline(Clock::time_point started) const {
    std::optional<Clock::time_point> deadline;
    if (limits_.lookup.count() > 0) deadline = *lookup_started_ + limits_.lookup;
    if (limits_.total.count() > 0)
        deadline = std::min(deadline.value_or(Clock::time_point::max()), started + limits_.total);
    return deadline;
}

// With `mutex_` held: the transfer is to end; when `leave_behind`, the request returns
// without waiting for it.
void TransferThread::stop(bool leave_behind) {
    auto& slots = lookup_slots();
    {
        std::lock_guard lock(slots.mutex);
        stopped_ = true;
        if (leave_behind) {
            ++slots.taken;
            left_behind_ = true;
        }
    }
    slots.freed.notify_all();
    changed_.notify_all();
}

void TransferThread::perform(std::shared_ptr<TransferThread> self) {
    const CURLcode code = curl_easy_perform(self->curl_);
    {
        std::lock_guard lock(self->mutex_);
        self->code_ = code;
        self->finished_ = true;
        if (!self->left_behind_) {
            self->changed_.notify_all();
            return;
        }
    }
    auto& slots = lookup_slots();
    std::unique_lock lock(slots.mutex);
    if (slots.exiting) {
        // The TLS library may be gone already, so the handle is left as it is: the exit
        // ends this thread.
        lock.unlock();
        for (;;) ::pause();
    }
    // Nobody waits for this transfer any more: its handle and connections go here, unless
    // the client still holds them for a moment.
    self.reset();
    --slots.taken;
    lock.unlock();
    slots.freed.notify_all();
}

size_t TransferThread::on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<TransferThread*>(user);
    const size_t length = size * count;
    char* url = nullptr;
    curl_easy_getinfo(self.curl_, CURLINFO_EFFECTIVE_URL, &url);
    std::lock_guard lock(self.mutex_);
    return !self.stopped_ && self.reader_->header_line({data, length}, url ? url : "") ? length : 0;
}

size_t TransferThread::on_write(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<TransferThread*>(user);
    const size_t length = size * count;
    std::lock_guard lock(self.mutex_);
    return !self.stopped_ && self.reader_->body_piece({data, length}) ? length : 0;
}

// Called while the transfer moves and, while it waits, about once a second.
int TransferThread::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TransferThread*>(user)->stopped_ ? 1 : 0;
}

// A host name lookup starts (a cached host has none).
int TransferThread::on_resolver_start(void*, void*, void* user) {
    return static_cast<TransferThread*>(user)->lookup_begins() ? 0 : 1;
}

// A socket is about to connect to an address the name resolved to.
int TransferThread::on_socket_open(void* user, curl_socket_t, curlsocktype) {
    return static_cast<TransferThread*>(user)->enter(Phase::Connecting) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// The connection is set up (TLS included) or reused, and the request goes out next.
int TransferThread::on_connected(void* user, char*, char*, int, int) {
    return static_cast<TransferThread*>(user)->enter(Phase::Connected) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// False when the lookup is not to run.
bool TransferThread::lookup_begins() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        phase_ = Phase::WaitingForLookupSlot;
        lookup_started_ = Clock::now();
        changed_.notify_all();
    }
    auto& slots = lookup_slots();
    {
        std::unique_lock lock(slots.mutex);
        slots.freed.wait(lock, [&] { return slots.taken < kAbandonedLookupSlots || stopped_; });
    }
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    phase_ = Phase::Resolving;
    return true;
}

// False when the transfer is not to go on to `next`.
bool TransferThread::enter(Phase next) {
    std::lock_guard lock(mutex_);
    phase_ = next;
    lookup_started_.reset();
    return !stopped_;
}

}  // namespace reelvane::platform::http_detail
