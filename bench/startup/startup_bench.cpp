// Start-up time of reelvane: from the moment just before the process is spawned to the end
// of the splash page's load event in the main window, over several runs.
//
// Each run starts a fresh copy of the binary in its own folder (its resource folder) under
// a private X server, with WebKit's remote inspector on a free loopback port, and reads the
// page's own navigation timing through the inspector. The website data and cache folders
// are shared by the runs and filled by one warm-up run that is not counted, so the counted
// runs start like an installed program that has run before.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "outside_view.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reelvane::platform::ChildProcess;
using reelvane::platform::Stdio;
using reelvane::webview::testing::InspectorSession;
using reelvane::webview::testing::InspectorTarget;
using reelvane::webview::testing::list_inspector_targets;

namespace {

constexpr std::string_view kSplashUrl = "reelvane://localhost/index.html";
constexpr int kDefaultRuns = 10;
constexpr double kTargetMs = 400;
// How long one run may take to show a loaded splash page before it counts as failed.
constexpr auto kRunLimit = 30s;
constexpr auto kPollPause = 10ms;

// The page's first navigation, or what is wrong with it. loadEventEnd is 0 until the load
// event has finished.
constexpr std::string_view kTimingScript = R"JS((() => {
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    href: location.href,
    history: history.length,
    type: nav ? nav.type : ['navigate', 'reload', 'back_forward'][performance.navigation.type] || 'other',
    timeOrigin: performance.timeOrigin,
    loadEventEnd: nav ? performance.timeOrigin + nav.loadEventEnd
                      : (performance.timing.loadEventEnd || 0),
    loaded: nav ? nav.loadEventEnd > 0 : performance.timing.loadEventEnd > 0
  };
})())JS";

double realtime_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A private X server, ended with this object.
struct XServer {
    std::unique_ptr<ChildProcess> process;
    std::string display;
};

std::expected<XServer, std::string> start_x_server() {
    auto server = ChildProcess::spawn({.argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                                                "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                       .out = Stdio::Pipe});
    if (!server) return std::unexpected(fmt::format("cannot start Xvfb: {}", server.error()));
    std::string number;
    char c;
    while (::read((*server)->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) return std::unexpected("Xvfb reported no display number");
    return XServer{std::move(*server), ":" + number};
}

// Calls `read` every kPollPause until it gives a value, the child ends or `deadline` passes.
template <typename F>
auto poll_until(F&& read, ChildProcess& child, std::chrono::steady_clock::time_point deadline)
    -> std::expected<typename decltype(read())::value_type, std::string> {
    for (;;) {
        if (auto value = read()) return std::move(*value);
        if (!child.running())
            return std::unexpected("reelvane ended before the splash page loaded");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(
                fmt::format("no loaded splash page within {} s", kRunLimit.count()));
        std::this_thread::sleep_for(kPollPause);
    }
}

// Milliseconds from the spawn to the splash page's navigation start and load event end.
struct Run {
    double navigation_start = 0;
    double load_end = 0;
};

// One start of the program in `folder`. Its process group (with WebKit's processes) is
// ended before this returns.
std::expected<Run, std::string> measure_once(const fs::path& folder, const fs::path& profile,
                                             const std::string& display) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error) fs::copy_file(REELVANE_EXECUTABLE, folder / "reelvane", error);
    if (error)
        return std::unexpected(
            fmt::format("cannot prepare {}: {}", folder.string(), error.message()));

    const int port = free_loopback_port();
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    const double started = realtime_ms();
    auto child = ChildProcess::spawn(
        {.argv = {(folder / "reelvane").string()},
         .env = {{"DISPLAY", display},
                 {"WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", port)},
                 {"XDG_DATA_HOME", (profile / "data").string()},
                 {"XDG_CACHE_HOME", (profile / "cache").string()},
                 {"XDG_CONFIG_HOME", (profile / "config").string()}}});
    if (!child) return std::unexpected(fmt::format("cannot start reelvane: {}", child.error()));
    ChildProcess& process = **child;

    auto target = poll_until(
        [&]() -> std::optional<InspectorTarget> {
            auto targets = list_inspector_targets(port);
            if (targets)
                for (auto& t : *targets)
                    if (t.url == kSplashUrl) return t;
            return std::nullopt;
        },
        process, deadline);
    if (!target) return std::unexpected(target.error());
    auto session = InspectorSession::open(port, *target, 5s);
    if (!session) return std::unexpected(session.error());

    auto timing = poll_until(
        [&]() -> std::optional<nlohmann::json> {
            auto value = (*session)->evaluate(std::string(kTimingScript), 5s);
            if (!value || !value->is_object()) return std::nullopt;
            if ((*value)["loaded"] == true) return *value;
            return std::nullopt;
        },
        process, deadline);
    if (!timing) return std::unexpected(timing.error());

    // Only the window's first load of the splash page counts.
    if ((*timing)["href"] != kSplashUrl)
        return std::unexpected(
            fmt::format("the main window left the splash page for {} before it was read",
                        (*timing)["href"].dump()));
    if ((*timing)["type"] != "navigate" || (*timing)["history"] != 1)
        return std::unexpected(
            fmt::format("the splash page was not the window's first load: {}", timing->dump()));
    const double origin = (*timing)["timeOrigin"].get<double>();
    const double load_end = (*timing)["loadEventEnd"].get<double>();
    // The page clock is coarsened to about a millisecond.
    if (origin < started - 2 || load_end < origin)
        return std::unexpected(
            fmt::format("page timing does not follow the process start: {}", timing->dump()));
    return Run{.navigation_start = origin - started, .load_end = load_end - started};
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::expected<int, std::string> parse_runs(int argc, char** argv) {
    int runs = kDefaultRuns;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        constexpr std::string_view prefix = "--runs=";
        if (!arg.starts_with(prefix))
            return std::unexpected(fmt::format("unknown argument {}", arg));
        auto digits = arg.substr(prefix.size());
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), runs);
        if (error != std::errc() || end != digits.data() + digits.size() || runs < 1)
            return std::unexpected(
                fmt::format("--runs needs a whole number of at least 1, not {}", digits));
    }
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    auto runs = parse_runs(argc, argv);
    if (!runs) {
        fmt::print(stderr, "startup_bench: {}\nusage: startup_bench [--runs=N]  (default {})\n",
                   runs.error(), kDefaultRuns);
        return 2;
    }
    auto server = start_x_server();
    if (!server) {
        fmt::print(stderr, "startup_bench: {}\n", server.error());
        return 1;
    }
    std::string root_template = (fs::temp_directory_path() / "reelvane_startup_XXXXXX").string();
    if (!::mkdtemp(root_template.data())) {
        fmt::print(stderr, "startup_bench: cannot make a folder under {}\n",
                   fs::temp_directory_path().string());
        return 1;
    }
    const fs::path root = root_template;
    const fs::path profile = root / "profile";

    fmt::print("reelvane start-up: process spawn to splash page load event end\n{}\n",
               REELVANE_EXECUTABLE);
    std::vector<double> times;
    int failures = 0;
    for (int run = 0; run <= *runs; ++run) {
        const fs::path folder = root / fmt::format("run-{}", run);
        auto time = measure_once(folder, profile, server->display);
        const std::string name = run == 0 ? "warm-up" : fmt::format("run {:>2}", run);
        if (time) {
            fmt::print("  {}: {:7.1f} ms  (navigation start {:6.1f} ms)\n", name, time->load_end,
                       time->navigation_start);
            if (run > 0) times.push_back(time->load_end);
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        } else {
            fmt::print("  {}: failed: {} (its folder, with the program's logs: {})\n", name,
                       time.error(), folder.string());
            ++failures;
        }
        std::fflush(stdout);
    }
    if (failures == 0) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    if (times.empty()) {
        fmt::print(stderr, "startup_bench: no run was measured\n");
        return 1;
    }
    const double middle = median(times);
    fmt::print(
        "{} runs: min {:.1f} ms, median {:.1f} ms, max {:.1f} ms (target: median under {:.0f} ms, "
        "{})\n",
        times.size(), std::ranges::min(times), middle, std::ranges::max(times), kTargetMs,
        middle < kTargetMs ? "met" : "missed");
    return failures == 0 ? 0 : 1;
}
