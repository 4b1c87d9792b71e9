// The HTTP client against peers that answer late or never: a TLS server that accepts the
// connection and never sends its hello, and a name server that reads every query and
// replies late or never (in a child of its own network namespace, see
// http_lookup_child.cpp).
#include "platform/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "scratch_dir.h"

namespace reelvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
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
}

// Runs http_lookup_child in user, mount and network namespaces of its own, with a
// resolver configuration that sends every lookup to the child's name server on 127.0.0.1.
class HttpLookup : public ::testing::Test {
protected:
    void SetUp() override {
        auto probe = run_to_end({.argv = {"unshare", "-rmn", "true"}}, 10s);
        if (!probe || *probe != 0) GTEST_SKIP() << "no user namespaces here (unshare -rmn)";
        write_file(dir_ / "nsswitch.conf", "hosts: files dns\n");
    }

    // The child's output, "key: value" lines. The system resolver gives up on the name
    // server after `resolver_timeout`.
    std::string run_child(const std::vector<std::string>& args, int resolver_timeout_s = 30) {
        write_file(dir_ / "resolv.conf",
                   "nameserver 127.0.0.1\noptions timeout:" + std::to_string(resolver_timeout_s) + " attempts:1\n");
        const auto out = dir_ / "out.txt";
        std::vector<std::string> argv = {"unshare",
                                         "-rmn",
                                         "/bin/sh",
                                         "-c",
                                         "mount --bind \"$0\" /etc/resolv.conf && "
                                         "mount --bind \"$1\" /etc/nsswitch.conf && "
                                         "out=\"$2\" && shift 2 && exec \"$@\" > \"$out\"",
                                         (dir_ / "resolv.conf").string(),
                                         (dir_ / "nsswitch.conf").string(),
                                         out.string(),
                                         LOOKUP_CHILD};
        argv.insert(argv.end(), args.begin(), args.end());
        auto code = run_to_end({.argv = argv}, 150s);
        EXPECT_TRUE(code) << code.error();
        EXPECT_EQ(code.value_or(-1), 0) << read_file(out);
        return read_file(out);
    }

    static std::string value_of(const std::string& output, const std::string& key) {
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
        return {};
    }
    // A count (of milliseconds, say), -1 when the child printed none.
    static long number_of(const std::string& output, const std::string& key) {
        const std::string value = value_of(output, key);
        if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) return -1;
        return std::stol(value);
    }

    ScratchDir dir_;
};

TEST_F(HttpLookup, ACancelWhileTheNameServerIsSilentReturnsPromptly) {
    const std::string output = run_child({"cancel"});
    EXPECT_EQ(value_of(output, "result"), kRequestCancelled) << output;
    EXPECT_NE(value_of(output, "queries"), "0") << "the lookup reached the silent name server";
    const long cancel_to_return = number_of(output, "cancel_to_return_ms");
    std::cout << "lookup cancel returned " << cancel_to_return << " ms after the cancel\n";
    ASSERT_GE(cancel_to_return, 0) << output;
    // Left to the resolver, the cancel would return once it gives up, 30 s into the
    // lookup; the bound leaves room for a loaded machine.
    EXPECT_LT(cancel_to_return, 20000) << output;
}

TEST_F(HttpLookup, ANameThatNeverResolvesFailsAtTheStallLimit) {
    const std::string output = run_child({"stall"});
    EXPECT_THAT(value_of(output, "result"),
                HasSubstr("(https://demos.unanswered.test/a.7z): stalled: the host name did not resolve within 2 s"))
        << output;
    EXPECT_NE(value_of(output, "queries"), "0") << "the lookup reached the silent name server";
    const long elapsed = number_of(output, "elapsed_ms");
    std::cout << "lookup stall error after " << elapsed << " ms\n";
    ASSERT_GE(elapsed, 0) << output;
    // Left to the resolver, the request would fail once it gives up, 30 s into the lookup,
    // with no lookup left running.
    EXPECT_GT(number_of(output, "threads_left_at_return"), 0) << "the request waited for the resolver: " << output;
}

// A cancel that meets the lookup's answer, before or after it in steps of a millisecond,
// either cancels the request or lets it end with the site's answer, and leaves nothing
// running behind it. Run in the sanitizer build, this checks the hand-over between the
// calling thread and the transfer's own at every such moment.
TEST_F(HttpLookup, CancelsAroundTheNameServersAnswerCancelOrAnswer) {
    const std::string output = run_child({"race", "1000", "5"});
    std::cout << output;
    EXPECT_THAT(output, Not(HasSubstr("other:")));
    EXPECT_EQ(number_of(output, "unasked"), 0) << output;
    EXPECT_EQ(number_of(output, "names_asked"), 1000) << output;
    EXPECT_EQ(number_of(output, "answered") + number_of(output, "cancelled"), 1000) << output;
    // The moments straddle the answer: some cancels come before the site's answer, some after.
    EXPECT_GT(number_of(output, "answered"), 0) << output;
    EXPECT_GT(number_of(output, "cancelled"), 0) << output;
    EXPECT_LT(number_of(output, "slowest_cancel_ms"), 1000) << output;
    EXPECT_GE(number_of(output, "drained_ms"), 0) << "threads or sockets were left running: " << output;
}

// Cancelled lookups that the name server never answers leave their transfers to end when
// the resolver gives up (2 s here). However many are cancelled, a few of them run at a
// time: each has the transfer's thread and libcurl's lookup thread, with their sockets.
TEST_F(HttpLookup, CancelledLookupsLeaveABoundedRemainderThatEnds) {
    const std::string output = run_child({"leftovers", "200"}, 2);
    std::cout << output;
    EXPECT_THAT(output, Not(HasSubstr("other:")));
    EXPECT_EQ(number_of(output, "cancelled"), 200) << output;
    EXPECT_GT(number_of(output, "lookups_begun"), 0) << output;
    EXPECT_LT(number_of(output, "slowest_cancel_ms"), 1000) << output;
    // At most 8 transfers wait for the resolver; a few just cancelled may still be ending.
    EXPECT_LE(number_of(output, "extra_threads"), 2 * 8 + 4) << output;
    EXPECT_LE(number_of(output, "extra_sockets"), 8 * 8) << output;
    EXPECT_GE(number_of(output, "drained_ms"), 0) << "threads or sockets were left running: " << output;
}

// With every lookup slot held by a cancelled lookup that the name server never answers, a
// further request waits for a slot without asking for its name, and its error says so.
TEST_F(HttpLookup, ARequestThatFindsNoFreeLookupSlotSaysSoAtTheStallLimit) {
    const std::string output = run_child({"slots", "8"});
    EXPECT_THAT(output, Not(HasSubstr("other:")));
    EXPECT_EQ(number_of(output, "held"), 8) << output;
    EXPECT_THAT(value_of(output, "result"), HasSubstr("): stalled: no host name lookup slot came free within 2 s"))
        << output;
    EXPECT_EQ(value_of(output, "waiting_name_asked"), "no") << output;
}

}  // namespace
}  // namespace reelvane::platform
