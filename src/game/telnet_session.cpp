/*
 * Connects to the game's console on the loopback interface and runs a reader thread that appends
 * each received chunk, decoded to valid UTF-8, to a shared text trimmed to its last
 * kConsoleTextLimit bytes. The text, the received-byte counter and the alive flag live in a Shared
 * block that the reader holds by shared_ptr, so the block stays valid while the thread runs. The
 * destructor shuts the socket down to end the reader's recv, joins it, and only then closes the
 * descriptor. send polls for writability against a deadline, and the waits poll find_marker until
 * a marker, a cancel, a closed connection or the limit.
 */
#include "game/telnet_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/cancelled.h"
#include "common/locked.h"
#include "common/utf8_text.h"
#include "game/game_processes.h"

namespace reelvane::game {

namespace {

// True for UTF-8 continuation bytes, whose top two bits are 10; no character starts on one.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The offset of the last `n` bytes of `text`, moved forward to the next character start.
std::size_t tail_start(const std::string& text, std::size_t n) {
    // Clamped to 0 when the text is shorter than n, then moved past continuation bytes, e.g. 10
    // bytes with n 3 whose byte 7 is the second byte of a two-byte character give 8.
    std::size_t start = text.size() >= n ? text.size() - n : 0;
    while (start < text.size() && is_continuation(text[start])) ++start;
    return start;
}

std::string system_error(int error) { return std::strerror(error); }

}  // namespace

struct TelnetSession::Shared {
    Locked<std::string> text;
    // Changed under the text's lock together with the text, read without it.
    std::atomic<std::uint64_t> received{0};
    // Cleared by the reader when its loop ends, and never set again.
    std::atomic<bool> alive{true};
};

std::expected<std::unique_ptr<TelnetSession>, std::string> TelnetSession::connect(std::uint16_t port,
                                                                                  ConsoleOptions options) {
    // SOCK_CLOEXEC keeps the socket out of processes this program starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved before close, which may change it.
        std::string error = system_error(errno);
        ::close(fd);
        return std::unexpected(error);
    }
    return open(fd, options);
}

std::unique_ptr<TelnetSession> TelnetSession::open(int connected_socket, ConsoleOptions options) {
    return std::unique_ptr<TelnetSession>(new TelnetSession(connected_socket, options));
}

TelnetSession::TelnetSession(int socket, ConsoleOptions options)
    : options_(options), socket_(socket), shared_(std::make_shared<Shared>()) {
    // The thread captures the descriptor and the shared block rather than this, so it needs
    // nothing of the session but the socket staying open until the join.
    reader_ = std::thread([fd = socket_, shared = shared_] {
        pthread_setname_np(pthread_self(), "telnet-reader");
        std::string buffer(8192, '\0');
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the peer closed; zero or any error other than EINTR ends the reader.
            if (n <= 0) break;
            // Each read is decoded alone: a character split between reads becomes
            // replacement characters, and the kept text stays valid UTF-8.
            std::string decoded = lossy_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            shared->text.with_lock([&](std::string& text) {
                text += decoded;
                shared->received.fetch_add(decoded.size());
                // The cut lands on a character start, so the kept text can be a few bytes under
                // the limit; received still counts every decoded byte.
                if (text.size() > kConsoleTextLimit) text.erase(0, tail_start(text, kConsoleTextLimit));
            });
        }
        shared->alive.exchange(false);
    });
}

TelnetSession::~TelnetSession() {
    // Shutting both directions down wakes the reader's pending read.
    ::shutdown(socket_, SHUT_RDWR);
    // Joining before close means the reader never reads a descriptor number that close could hand
    // to another socket.
    reader_.join();
    ::close(socket_);
}

std::expected<void, std::string> TelnetSession::send(std::string_view command) {
    // A connection the game has closed takes one more write without complaint; the
    // command would be lost, so the ended reader decides.
    if (!alive()) return std::unexpected(fmt::format("telnet write: {}", system_error(EPIPE)));
    std::string bytes(command);
    bytes += '\n';
    // One deadline covers the whole command, so all partial writes share send_limit.
    const auto deadline = std::chrono::steady_clock::now() + options_.send_limit;
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{socket_, POLLOUT, 0};
        // The time left is clamped at 0, so a passed deadline polls once without waiting and fails
        // with ETIMEDOUT when the socket is not ready.
        int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return std::unexpected(fmt::format("telnet write: {}", system_error(errno)));
        if (polled == 0) return std::unexpected(fmt::format("telnet write: {}", system_error(ETIMEDOUT)));
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal; MSG_DONTWAIT
        // keeps a full buffer from blocking past the deadline, and EAGAIN goes back to poll.
        ssize_t n = ::send(socket_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return std::unexpected(fmt::format("telnet write: {}", system_error(errno)));
        if (n == 0) return std::unexpected(fmt::format("telnet write: {}", system_error(EPIPE)));
        written += static_cast<std::size_t>(n);
    }
    // The pause follows each successful send, never a failed one.
    std::this_thread::sleep_for(options_.send_pause);
    return {};
}

bool TelnetSession::alive() const { return shared_->alive.load(); }

std::uint64_t TelnetSession::received_bytes() const { return shared_->received.load(); }

std::string TelnetSession::tail(std::size_t n) const {
    std::string copy =
        shared_->text.with_lock([&](const std::string& text) { return text.substr(tail_start(text, n)); });
    return strip_carriage_returns(copy);
}

std::string TelnetSession::text_since(std::uint64_t since) const {
    std::string copy = shared_->text.with_lock([&](const std::string& text) {
        // Read under the text lock, where the reader changes it together with the text, so the
        // count and the text agree.
        const std::uint64_t received = shared_->received.load();
        const std::uint64_t fresh = received > since ? received - since : 0;
        // New bytes are capped at what is kept, e.g. received 300000, since 290000, kept 262144:
        // the last 10000 bytes; a since at or past received gives an empty string.
        return text.substr(tail_start(text, static_cast<std::size_t>(std::min<std::uint64_t>(fresh, text.size()))));
    });
    return strip_carriage_returns(copy);
}

std::pair<std::optional<std::string>, std::size_t> TelnetSession::find_marker(
    const std::vector<std::string>& markers) const {
    return shared_->text.with_lock([&](const std::string& text) {
        // The first marker in list order wins, not the one earliest in the text; the length comes
        // back either way for the progress lines.
        for (const auto& marker : markers)
            if (text.find(marker) != std::string::npos)
                return std::pair<std::optional<std::string>, std::size_t>(marker, text.size());
        return std::pair<std::optional<std::string>, std::size_t>(std::nullopt, text.size());
    });
}

std::string strip_carriage_returns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::ranges::copy_if(text, std::back_inserter(out), [](char c) { return c != '\r'; });
    return out;
}

std::expected<std::optional<std::string>, std::string> wait_console_markers(TelnetSession& session,
                                                                            const std::vector<std::string>& markers,
                                                                            std::chrono::milliseconds limit,
                                                                            const std::atomic<bool>& cancel,
                                                                            WaitProgress progress) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto every = session.options().progress_every;
    milliseconds last_logged{0};
    for (;;) {
        // Cancel comes first, then the markers, then alive, so a marker that arrived just before
        // the connection closed is still found.
        if (cancel.load()) return std::unexpected(std::string(kCancelled));
        auto [found, length] = session.find_marker(markers);
        if (found) return found;
        if (!session.alive()) return std::nullopt;
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
        if (waited >= limit) return std::nullopt;
        // A progress_every of zero or less, or no log, turns the progress lines off.
        if (progress.log && every.count() > 0 && waited >= last_logged + every) {
            // Rounded down to a multiple of every, so the lines keep their spacing when a poll
            // runs late, e.g. waited 10300ms with every 5000ms logs and sets 10000ms.
            last_logged = waited - waited % every;
            progress.log->write(fmt::format("{}: esperando… {}s | telnet bytes={} | cs2.exe={}", progress.label,
                                            duration_cast<seconds>(waited).count(), length,
                                            process_running(progress.game_image)));
        }
        std::this_thread::sleep_for(session.options().poll);
    }
}

std::expected<void, std::string> wait_demo_loaded(const DebugLog& log, TelnetSession& session,
                                                  const std::atomic<bool>& cancel, std::string_view game_image) {
    // Built once and reused by every call.
    static const std::vector<std::string> marker{"Host activate: Playing Demo"};
    log.write("wait_demo_loaded: esperando 'Host activate: Playing Demo' por el socket…");
    auto found = wait_console_markers(session, marker, session.options().demo_load_limit, cancel,
                                      WaitProgress{&log, "wait_demo_loaded", game_image});
    // Only a cancel arrives here as an error, and its text is passed on unchanged.
    if (!found) return std::unexpected(found.error());
    if (*found) {
        log.write("wait_demo_loaded: demo cargada");
        return {};
    }
    // A connection that ended and a passed limit both land here and are logged as a time-out.
    log.write_with_tail(
        fmt::format("wait_demo_loaded: TIMEOUT ({}s). cs2.exe={}",
                    std::chrono::duration_cast<std::chrono::seconds>(session.options().demo_load_limit).count(),
                    process_running(game_image)),
        "telnet", session.tail(4000));
    return std::unexpected(std::string("La demo no cargó a tiempo"));
}

}  // namespace reelvane::game
