// Fetches addresses through the HTTP client while the system resolver asks a name server
// of this program's own on 127.0.0.1:
//   http_lookup_child cancel|stall
//   http_lookup_child race <lookups> <answer delay ms>
//   http_lookup_child leftovers <cancels>
//   http_lookup_child slots <cancels>
// "cancel" sets the client's cancel flag a second after the silent name server has seen a
// query (stall limit 60 s); "stall" leaves the stall limit of 2 s to end the request. The
// total limit is 120 s in both.
// "race" runs lookups of names that the name server answers (127.0.0.1, where a plain HTTP
// site listens) after the given delay, and cancels each within 5 ms either side of that
// answer, in steps of 1 ms.
// "leftovers" cancels lookups that are never answered, each 5 ms after its query (or 20 ms
// into the request when no query came), then watches what the cancelled transfers leave
// in this process until it is back where it started.
// "slots" cancels lookups that are never answered, each 5 ms after its query, and then
// fetches another name with a stall limit of 2 s, noting whether that name was asked.
// Meant to run as root of a user namespace of its own, with a network namespace whose
// resolver configuration names 127.0.0.1; it brings that namespace's loopback up
// itself. Prints "key: value" lines, "result: <error>" among them for cancel and stall.
#include <arpa/inet.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reelvane::platform::HttpClient;
using reelvane::platform::HttpOptions;
using reelvane::platform::kRequestCancelled;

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

long milliseconds(Clock::duration span) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// A name server on port 53 of 127.0.0.1, serving on a thread of its own. Silent, it reads
// every query and never answers; with a delay, it answers every query that long after it
// came: an A query with 127.0.0.1, any other with no record. It notes when the first
// query for each name came.
class NameServer {
public:
    explicit NameServer(std::optional<std::chrono::milliseconds> answer_delay) : delay_(answer_delay) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ~NameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    bool serving() const { return thread_.joinable(); }
    bool asked(const std::string& name) {
        std::lock_guard lock(mutex_);
        return first_query_.contains(name);
    }
    int queries() const { return queries_; }
    int names() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(first_query_.size());
    }
    // When the first query for `name` came, waiting up to `limit` for it.
    std::optional<Clock::time_point> first_query(const std::string& name, Clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!queried_.wait_for(lock, limit, [&] { return first_query_.contains(name); })) return std::nullopt;
        return first_query_.at(name);
    }

private:
    struct Answer {
        Clock::time_point due;
        sockaddr_in peer;
        std::string bytes;
    };

    // The name asked for and the answer to it, or nothing for a query that does not parse.
    static std::optional<std::pair<std::string, std::string>> read_query(std::string_view query) {
        if (query.size() < 12) return std::nullopt;
        std::string name;
        std::size_t at = 12;
        while (at < query.size() && query[at] != 0) {
            const auto length = static_cast<unsigned char>(query[at]);
            if (length > 63 || at + 1 + length > query.size()) return std::nullopt;
            if (!name.empty()) name += '.';
            name.append(query.substr(at + 1, length));
            at += 1 + length;
        }
        if (at + 5 > query.size()) return std::nullopt;
        const bool asks_a = query[at + 1] == 0 && query[at + 2] == 1;
        std::string answer(query.substr(0, at + 5));
        answer[2] = static_cast<char>(0x80 | (answer[2] & 0x01));  // an answer, recursion as asked
        answer[3] = static_cast<char>(0x80);                       // recursion available, no error
        answer.replace(4, 8, std::string_view(asks_a ? "\0\1\0\1\0\0\0\0" : "\0\1\0\0\0\0\0\0", 8));
        // The name by pointer, type A, class IN, no caching, 4 bytes: 127.0.0.1.
        if (asks_a) answer.append(std::string_view("\xc0\x0c\0\1\0\1\0\0\0\0\0\4\x7f\0\0\1", 16));
        return std::pair{name, answer};
    }

    void serve() {
        std::deque<Answer> pending;
        while (!stop_) {
            int wait_ms = 20;
            if (!pending.empty())
                wait_ms = std::clamp<int>(static_cast<int>(milliseconds(pending.front().due - Clock::now())), 0, 20);
            pollfd watched{.fd = socket_, .events = POLLIN, .revents = 0};
            if (::poll(&watched, 1, wait_ms) > 0) {
                char query[512];
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const auto got =
                    ::recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &length);
                const auto now = Clock::now();
                if (got > 0) {
                    ++queries_;
                    const auto parsed = read_query(std::string_view(query, static_cast<std::size_t>(got)));
                    if (parsed) {
                        {
                            std::lock_guard lock(mutex_);
                            first_query_.emplace(parsed->first, now);
                        }
                        queried_.notify_all();
                        if (delay_) pending.push_back({now + *delay_, peer, parsed->second});
                    }
                }
            }
            while (!pending.empty() && pending.front().due <= Clock::now()) {
                const auto& answer = pending.front();
                ::sendto(socket_, answer.bytes.data(), answer.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&answer.peer), sizeof answer.peer);
                pending.pop_front();
            }
        }
    }

    std::optional<std::chrono::milliseconds> delay_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex mutex_;
    std::condition_variable queried_;
    std::map<std::string, Clock::time_point> first_query_;
    std::thread thread_;
};

// What this process holds: threads, open sockets and resident memory.
struct Holdings {
    int threads = 0;
    int sockets = 0;
    long rss_kb = 0;
};

Holdings holdings() {
    namespace fs = std::filesystem;
    Holdings now;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        (void)task;
        ++now.threads;
    }
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", error))
        if (fs::read_symlink(fd.path(), error).string().starts_with("socket:")) ++now.sockets;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) now.rss_kb = std::stol(line.substr(6));
    return now;
}

int silent_mode(std::string_view mode) {
    NameServer name_server(std::nullopt);
    if (!name_server.serving()) {
        std::perror("name server");
        return 3;
    }
    std::atomic<bool> cancel{false};
    HttpOptions options{.total_timeout = 120s, .stall_timeout = 60s, .cancel = &cancel};
    if (mode == "stall") options.stall_timeout = 2s;
    auto client = HttpClient::create(options);
    if (!client) {
        std::printf("result: %s\n", client.error().c_str());
        return 1;
    }

    const int threads_before = holdings().threads;
    std::atomic<bool> returned{false};
    std::atomic<Clock::rep> cancelled_at{0};
    std::thread canceller([&] {
        if (mode != "cancel") return;
        while (!returned && name_server.queries() == 0) std::this_thread::sleep_for(5ms);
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
    // Threads still running after the request returned: a lookup left to the resolver.
    const int threads_left = holdings().threads - threads_before;

    std::printf("result: %s\n", head ? "answered" : head.error().c_str());
    std::printf("queries: %d\n", name_server.queries());
    if (mode == "cancel" && cancelled_at == 0)
        std::printf("cancel_to_return_ms: none, it returned before\n");
    else if (mode == "cancel")
        std::printf("cancel_to_return_ms: %ld\n",
                    milliseconds(ended - Clock::time_point(Clock::duration(cancelled_at.load()))));
    else
        std::printf("elapsed_ms: %ld\n", milliseconds(ended - started));
    std::printf("threads_left_at_return: %d\n", threads_left);
    return 0;
}

// Waits until the cancelled transfers have let go of every thread and socket, up to a
// minute; how long it took, or -1.
long drain(const Holdings& before) {
    const auto started = Clock::now();
    while (Clock::now() - started < 60s) {
        const Holdings now = holdings();
        if (now.threads <= before.threads && now.sockets <= before.sockets) return milliseconds(Clock::now() - started);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// A request's outcome: "answered", kRequestCancelled or its error, and for a cancelled
// one the time from the cancel to the return.
struct Outcome {
    std::string result;
    std::optional<long> cancel_to_return_ms;
};

// One request, cancelled at the moment `cancel_at` picks once the name server has seen the
// first query for `name` (or has not, within `query_wait`).
template <typename CancelAt>
Outcome cancelled_request(HttpClient& client, std::atomic<bool>& cancel, NameServer& name_server,
                          const std::string& name, const std::string& url, Clock::duration query_wait,
                          CancelAt cancel_at) {
    cancel = false;
    Clock::time_point cancelled_at{};
    std::thread canceller([&] {
        const auto query = name_server.first_query(name, query_wait);
        std::this_thread::sleep_until(cancel_at(query));
        cancelled_at = Clock::now();
        cancel = true;
    });
    const auto head = client.get_head(url);
    const auto ended = Clock::now();
    canceller.join();
    Outcome outcome{head ? (head->status == 200 ? "answered" : "status " + std::to_string(head->status)) : head.error(),
                    std::nullopt};
    if (outcome.result == kRequestCancelled) outcome.cancel_to_return_ms = milliseconds(ended - cancelled_at);
    return outcome;
}

int race_mode(int lookups, std::chrono::milliseconds delay) {
    std::atomic<bool> cancel{false};
    auto client = HttpClient::create({.total_timeout = 20s,
                                      .stall_timeout = 10s,
                                      .cancel = &cancel,
                                      .protocols = reelvane::platform::Protocols::Http});
    if (!client) {
        std::printf("client: %s\n", client.error().c_str());
        return 1;
    }
    NameServer name_server(delay);
    httplib::Server site;
    site.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Connection", "close");
        response.set_content("ok", "text/plain");
    });
    const int port = site.bind_to_any_port("127.0.0.1");
    std::thread site_thread([&] { site.listen_after_bind(); });
    // A first request by address, so that the site's threads are all there before the count.
    while (!site.is_running()) std::this_thread::sleep_for(1ms);
    const bool peers_up =
        name_server.serving() && (*client)->get_head("http://127.0.0.1:" + std::to_string(port) + "/").has_value();
    if (!peers_up) {
        std::perror("peers");
        site.stop();
        site_thread.join();
        return 3;
    }
    const Holdings before = holdings();
    int answered = 0;
    int cancelled = 0;
    int unasked = 0;
    std::map<std::string, int> others;
    long slowest_cancel = 0;
    for (int i = 0; i < lookups; ++i) {
        const std::string name = "host-" + std::to_string(i) + ".race.test";
        const auto offset = std::chrono::milliseconds(i % 11 - 5);
        const auto outcome =
            cancelled_request(**client, cancel, name_server, name, "http://" + name + ":" + std::to_string(port) + "/",
                              5s, [&](std::optional<Clock::time_point> query) {
                                  if (!query) ++unasked;
                                  return query ? *query + delay + offset : Clock::now();
                              });
        if (outcome.result == "answered")
            ++answered;
        else if (outcome.cancel_to_return_ms) {
            ++cancelled;
            slowest_cancel = std::max(slowest_cancel, *outcome.cancel_to_return_ms);
        } else
            ++others[outcome.result];
    }
    client->reset();
    const long drained = drain(before);
    site.stop();
    site_thread.join();

    std::printf("answered: %d\ncancelled: %d\nunasked: %d\n", answered, cancelled, unasked);
    std::printf("names_asked: %d\n", name_server.names());
    std::printf("slowest_cancel_ms: %ld\ndrained_ms: %ld\n", slowest_cancel, drained);
    for (const auto& [result, count] : others) std::printf("other: %d x %s\n", count, result.c_str());
    return 0;
}

int leftovers_mode(int cancels) {
    NameServer name_server(std::nullopt);
    if (!name_server.serving()) {
        std::perror("name server");
        return 3;
    }
    std::atomic<bool> cancel{false};
    auto client = HttpClient::create({.total_timeout = 120s, .stall_timeout = 60s, .cancel = &cancel});
    if (!client) {
        std::printf("client: %s\n", client.error().c_str());
        return 1;
    }
    const Holdings before = holdings();
    Holdings peak = before;
    int cancelled = 0;
    long slowest_cancel = 0;
    std::map<std::string, int> others;
    const auto started = Clock::now();
    for (int i = 0; i < cancels; ++i) {
        const std::string name = "left-" + std::to_string(i) + ".unanswered.test";
        const auto outcome = cancelled_request(
            **client, cancel, name_server, name, "https://" + name + "/a.7z", 20ms,
            [](std::optional<Clock::time_point> query) { return query ? *query + 5ms : Clock::now(); });
        if (outcome.cancel_to_return_ms) {
            ++cancelled;
            slowest_cancel = std::max(slowest_cancel, *outcome.cancel_to_return_ms);
        } else
            ++others[outcome.result];
        const Holdings now = holdings();
        peak = {std::max(peak.threads, now.threads), std::max(peak.sockets, now.sockets),
                std::max(peak.rss_kb, now.rss_kb)};
    }
    const long cancelling = milliseconds(Clock::now() - started);
    const Holdings after = holdings();
    const long drained = drain(before);
    const Holdings end = holdings();

    std::printf("cancelled: %d\nlookups_begun: %d\n", cancelled, name_server.names());
    std::printf("slowest_cancel_ms: %ld\ncancelling_ms: %ld\n", slowest_cancel, cancelling);
    std::printf("threads: %d before, %d at most, %d after the last cancel, %d at the end\n", before.threads,
                peak.threads, after.threads, end.threads);
    std::printf("sockets: %d before, %d at most, %d after the last cancel, %d at the end\n", before.sockets,
                peak.sockets, after.sockets, end.sockets);
    std::printf("rss_kb: %ld before, %ld at most, %ld after the last cancel, %ld at the end\n", before.rss_kb,
                peak.rss_kb, after.rss_kb, end.rss_kb);
    std::printf("extra_threads: %d\nextra_sockets: %d\ndrained_ms: %ld\n", peak.threads - before.threads,
                peak.sockets - before.sockets, drained);
    for (const auto& [result, count] : others) std::printf("other: %d x %s\n", count, result.c_str());
    return 0;
}

int slots_mode(int cancels) {
    NameServer name_server(std::nullopt);
    if (!name_server.serving()) {
        std::perror("name server");
        return 3;
    }
    std::atomic<bool> cancel{false};
    auto cancelled_client = HttpClient::create({.total_timeout = 120s, .stall_timeout = 60s, .cancel = &cancel});
    auto waiting_client = HttpClient::create({.total_timeout = 120s, .stall_timeout = 2s});
    if (!cancelled_client || !waiting_client) {
        std::printf("client: %s\n", (cancelled_client ? waiting_client.error() : cancelled_client.error()).c_str());
        return 1;
    }
    int held = 0;
    std::map<std::string, int> others;
    for (int i = 0; i < cancels; ++i) {
        const std::string name = "held-" + std::to_string(i) + ".unanswered.test";
        const auto outcome = cancelled_request(
            **cancelled_client, cancel, name_server, name, "https://" + name + "/a.7z", 5s,
            [](std::optional<Clock::time_point> query) { return query ? *query + 5ms : Clock::now(); });
        if (outcome.result == kRequestCancelled && name_server.asked(name))
            ++held;
        else
            ++others[outcome.result];
    }
    const auto head = (*waiting_client)->get_head("https://waiting.unanswered.test/a.7z");
    std::printf("held: %d\n", held);
    std::printf("result: %s\n", head ? "answered" : head.error().c_str());
    std::printf("waiting_name_asked: %s\n", name_server.asked("waiting.unanswered.test") ? "yes" : "no");
    for (const auto& [result, count] : others) std::printf("other: %d x %s\n", count, result.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    if (!bring_loopback_up()) {
        std::perror("loopback");
        return 3;
    }
    const std::string_view mode = args[0];
    if ((mode == "cancel" || mode == "stall") && args.size() == 1) return silent_mode(mode);
    if (mode == "race" && args.size() == 3)
        return race_mode(std::stoi(std::string(args[1])), std::chrono::milliseconds(std::stoi(std::string(args[2]))));
    if (mode == "leftovers" && args.size() == 2) return leftovers_mode(std::stoi(std::string(args[1])));
    if (mode == "slots" && args.size() == 2) return slots_mode(std::stoi(std::string(args[1])));
    return 2;
}
