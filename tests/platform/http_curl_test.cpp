// The HTTP client against a TLS server that accepts the connection and never sends its
// hello.
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace reelvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long milliseconds(Clock::duration span) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// A TCP listener on loopback that accepts one connection and never writes to it, so a
// TLS client waits there for the server's hello. It notes when the client's own hello
// has arrived (left unread).
class SilentTlsServer {
public:
    SilentTlsServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* name = reinterpret_cast<sockaddr*>(&address);
        if (listener_ < 0 || ::bind(listener_, name, length) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, name, &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentTlsServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_ >= 0) ::close(connection_);
        if (listener_ >= 0) ::close(listener_);
    }
    SilentTlsServer(const SilentTlsServer&) = delete;
    SilentTlsServer& operator=(const SilentTlsServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/demo.7z"; }
    bool hello_arrived() const { return hello_arrived_; }

private:
    // Polls in short steps so that the destructor's stop is seen.
    bool wait_readable(int fd) {
        pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
        while (!stop_)
            if (::poll(&watched, 1, 50) > 0) return true;
        return false;
    }
    void serve() {
        if (!wait_readable(listener_)) return;
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ >= 0 && wait_readable(connection_)) hello_arrived_ = true;
    }

    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hello_arrived_{false};
    std::thread thread_;
};

TEST(HttpHandshake, AServerThatNeverAnswersFailsAtTheStallLimit) {
    SilentTlsServer server;
    ASSERT_GT(server.port(), 0);
    auto client = HttpClient::create({.total_timeout = 120s, .stall_timeout = 2s});
    ASSERT_TRUE(client) << client.error();
    const auto started = Clock::now();
    const auto head = (*client)->get_head(server.url());
    const long elapsed = milliseconds(Clock::now() - started);
    std::cout << "handshake stall error after " << elapsed << " ms\n";
    ASSERT_FALSE(head);
    EXPECT_TRUE(server.hello_arrived()) << "the client was waiting in the handshake";
    // The total limit (120 s) would read "Connection timed out after 120001 milliseconds".
    EXPECT_EQ(head.error(), "error sending request for url (" + server.url() +
                                "): stalled: the connection was not set up within 2 s");
}

TEST(HttpHandshake, ACancelWhileTheServerIsSilentReturnsPromptly) {
    SilentTlsServer server;
    ASSERT_GT(server.port(), 0);
    std::atomic<bool> cancel{false};
    auto client = HttpClient::create({.total_timeout = 120s, .stall_timeout = 60s, .cancel = &cancel});
    ASSERT_TRUE(client) << client.error();
    std::atomic<bool> returned{false};
    Clock::time_point cancelled_at{};
    std::thread canceller([&] {
        while (!returned && !server.hello_arrived()) std::this_thread::sleep_for(5ms);
        cancelled_at = Clock::now();
        cancel = true;
    });
    const auto head = (*client)->get_head(server.url());
    const auto ended = Clock::now();
    returned = true;
    canceller.join();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), kRequestCancelled);
    ASSERT_TRUE(server.hello_arrived());
    std::cout << "handshake cancel returned " << milliseconds(ended - cancelled_at) << " ms after the cancel\n";
    EXPECT_LT(ended - cancelled_at, 5s) << "the cancel is looked at about once a second";
}

}  // namespace
}  // namespace reelvane::platform
