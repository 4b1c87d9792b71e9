// Fetches an address through the HTTP client while the system resolver asks a name
// server of this program's own that reads every query and never answers:
//   http_lookup_child cancel|stall
// "cancel" sets the client's cancel flag a second after the name server has seen a
// query (stall limit 60 s); "stall" leaves the stall limit of 2 s to end the request.
// The total limit is 120 s in both.
// Meant to run as root of a user namespace of its own, with a network namespace whose
// resolver configuration names 127.0.0.1; it brings that namespace's loopback up
// itself. Prints "result: <error>", "queries: <count>" and "cancel_to_return_ms: <n>"
// or "elapsed_ms: <n>".
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool bring_loopback_up() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    ::close(control);
    return up;
}

// Port 53 on 127.0.0.1, read from on a thread of its own until the program ends.
int silent_name_server(std::atomic<int>& queries) {
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    std::thread([server, &queries] {
        char query[512];
        while (::recv(server, query, sizeof query, 0) >= 0) ++queries;
    }).detach();
    return server;
}

long milliseconds(Clock::duration span) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string_view mode = argv[1];
    if (mode != "cancel" && mode != "stall") return 2;
    if (!bring_loopback_up()) {
        std::perror("loopback");
        return 3;
    }
    static std::atomic<int> queries{0};
    if (silent_name_server(queries) < 0) {
        std::perror("name server");
        return 3;
    }

    std::atomic<bool> cancel{false};
    reelvane::platform::HttpOptions options{.total_timeout = 120s, .stall_timeout = 60s, .cancel = &cancel};
    if (mode == "stall") options.stall_timeout = 2s;
    auto client = reelvane::platform::HttpClient::create(options);
    if (!client) {
        std::printf("result: %s\n", client.error().c_str());
        return 1;
    }

    std::atomic<bool> returned{false};
    std::atomic<Clock::rep> cancelled_at{0};
    std::thread canceller([&] {
        if (mode != "cancel") return;
        while (!returned && queries == 0) std::this_thread::sleep_for(5ms);
        // Well into the wait, where the client looks at the flag least often.
        for (auto until = Clock::now() + 1s; !returned && Clock::now() < until;) std::this_thread::sleep_for(5ms);
        if (returned) return;
        cancelled_at = Clock::now().time_since_epoch().count();
        cancel = true;
    });
    const auto started = Clock::now();
    const auto head = (*client)->get_head("https://demos.unanswered.test/a.7z");
    const auto ended = Clock::now();
    returned = true;
    canceller.join();

    std::printf("result: %s\n", head ? "answered" : head.error().c_str());
    std::printf("queries: %d\n", queries.load());
    if (mode == "cancel" && cancelled_at == 0)
        std::printf("cancel_to_return_ms: none, it returned before\n");
    else if (mode == "cancel")
        std::printf("cancel_to_return_ms: %ld\n",
                    milliseconds(ended - Clock::time_point(Clock::duration(cancelled_at.load()))));
    else
        std::printf("elapsed_ms: %ld\n", milliseconds(ended - started));
    return 0;
}
