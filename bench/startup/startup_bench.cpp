// Start-up time of reelvane beside a bare WebKitGTK window: from the moment just before
// the process is spawned to the end of the first page's load event, and to the main
// window's first map on the X server, over several runs that alternate the two programs.
//
// Each run starts a fresh copy of a binary in its own folder (reelvane's resource folder)
// under a private X server, with WebKit's remote inspector on a free loopback port, and
// reads the page's own navigation timing through the inspector. The website data and
// cache folders are shared by the runs and filled by one warm-up run of each program that
// is not counted, so the counted runs start like an installed program that has run before.
#include <fmt/format.h>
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

#include "map_watch.h"
#include "outside_view.h"
#include "platform/process.h"
#include "private_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reelvane::bench::MapWatch;
using reelvane::platform::ChildProcess;
using reelvane::webview::testing::free_loopback_port;
using reelvane::webview::testing::InspectorSession;
using reelvane::webview::testing::InspectorTarget;
using reelvane::webview::testing::list_inspector_targets;

namespace {

constexpr int kDefaultRuns = 10;
// Goals: reelvane's load within 1.1 times the bare window's, its window mapped (and
// painted in the splash colour) within 150 ms.
constexpr double kTargetRatio = 1.1;
constexpr double kTargetMapMs = 150;
constexpr std::uint32_t kSplashColour = 0x18181B;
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

// Calls `read` every kPollPause until it gives a value, the child ends or `deadline` passes.
template <typename F>
auto poll_until(F&& read, ChildProcess& child, std::chrono::steady_clock::time_point deadline)
    -> std::expected<typename decltype(read())::value_type, std::string> {
    for (;;) {
        if (auto value = read()) return std::move(*value);
        if (!child.running()) return std::unexpected("the program ended before its page loaded");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(fmt::format("no loaded page within {} s", kRunLimit.count()));
        std::this_thread::sleep_for(kPollPause);
    }
}

// A program under test: its binary, the page its main window loads first and, for
// reelvane, the colour its window shows before the page.
struct Program {
    std::string name;
    fs::path binary;
    std::string url;
    std::optional<std::uint32_t> first_colour;
};

const Program kReelvane{"reelvane", REELVANE_EXECUTABLE, "reelvane://localhost/index.html", kSplashColour};
const Program kBare{"bare", BARE_WINDOW_EXECUTABLE, "http://bare.invalid/", std::nullopt};

// Milliseconds from the spawn to the first map of the main window, its first paint in
// the program's first colour, the page's navigation start and its load event end.
struct Run {
    std::optional<double> mapped;
    std::optional<double> painted;
    double navigation_start = 0;
    double load_end = 0;
};

// One start of `program` in `folder`. Its process group (with WebKit's processes) is
// ended before this returns.
std::expected<Run, std::string> measure_once(const Program& program, const fs::path& folder, const fs::path& profile,
                                             const std::string& display, MapWatch& maps) {
    std::error_code error;
    fs::create_directories(folder, error);
    const fs::path binary = folder / program.binary.filename();
    if (!error) fs::copy_file(program.binary, binary, error);
    // The desktop program's modules lie beside its launcher (older builds have none).
    const fs::path modules[] = {program.binary.string() + "-app.so",
                                program.binary.parent_path() / "reelvane-window.so"};
    for (const fs::path& module : modules)
        if (!error && fs::exists(module)) fs::copy_file(module, folder / module.filename(), error);
    if (error) return std::unexpected(fmt::format("cannot prepare {}: {}", folder.string(), error.message()));

    const int port = free_loopback_port();
    maps.arm(program.first_colour);
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    const double started = realtime_ms();
    auto child = ChildProcess::spawn({.argv = {binary.string()},
                                      .env = {{"DISPLAY", display},
                                              {"WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", port)},
                                              {"XDG_DATA_HOME", (profile / "data").string()},
                                              {"XDG_CACHE_HOME", (profile / "cache").string()},
                                              {"XDG_CONFIG_HOME", (profile / "config").string()}}});
    if (!child) return std::unexpected(fmt::format("cannot start {}: {}", program.name, child.error()));
    ChildProcess& process = **child;

    auto target = poll_until(
        [&]() -> std::optional<InspectorTarget> {
            auto targets = list_inspector_targets(port);
            if (targets)
                for (auto& t : *targets)
                    if (t.url == program.url) return t;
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

    // Only the window's first load of its first page counts.
    if ((*timing)["href"] != program.url)
        return std::unexpected(
            fmt::format("the main window left its first page for {} before it was read", (*timing)["href"].dump()));
    if ((*timing)["type"] != "navigate" || (*timing)["history"] != 1)
        return std::unexpected(fmt::format("the page was not the window's first load: {}", timing->dump()));
    const double origin = (*timing)["timeOrigin"].get<double>();
    const double load_end = (*timing)["loadEventEnd"].get<double>();
    // The page clock is coarsened to about a millisecond.
    if (origin < started - 2 || load_end < origin)
        return std::unexpected(fmt::format("page timing does not follow the process start: {}", timing->dump()));
    Run run{.navigation_start = origin - started, .load_end = load_end - started};
    if (auto seen = maps.seen()) {
        run.mapped = seen->mapped_ms - started;
        if (seen->painted_ms) run.painted = *seen->painted_ms - started;
    }
    return run;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Options {
    int runs = kDefaultRuns;
    fs::path reelvane = REELVANE_EXECUTABLE;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--reelvane=")) {
            options.reelvane = arg.substr(std::string_view("--reelvane=").size());
            continue;
        }
        constexpr std::string_view prefix = "--runs=";
        if (!arg.starts_with(prefix)) return std::unexpected(fmt::format("unknown argument {}", arg));
        auto digits = arg.substr(prefix.size());
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), options.runs);
        if (error != std::errc() || end != digits.data() + digits.size() || options.runs < 1)
            return std::unexpected(fmt::format("--runs needs a whole number of at least 1, not {}", digits));
    }
    return options;
}

std::string optional_ms(std::optional<double> value) {
    return value ? fmt::format("{:6.1f} ms", *value) : std::string("     -   ");
}

// The median of a column, or nothing when no run gave it.
std::optional<double> median_of(const std::vector<Run>& runs, std::optional<double> Run::*field) {
    std::vector<double> values;
    for (const auto& run : runs)
        if (run.*field) values.push_back(*(run.*field));
    if (values.empty()) return std::nullopt;
    return median(values);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        fmt::print(stderr,
                   "startup_bench: {}\nusage: startup_bench [--runs=N] [--reelvane=BINARY]  (default {} runs of {})\n",
                   options.error(), kDefaultRuns, REELVANE_EXECUTABLE);
        return 2;
    }
    Program reelvane = kReelvane;
    reelvane.binary = options->reelvane;
    auto server = PrivateDisplay::start();
    if (!server) {
        fmt::print(stderr, "startup_bench: Xvfb did not start\n");
        return 1;
    }
    auto maps = MapWatch::open(server->name());
    if (!maps) {
        fmt::print(stderr, "startup_bench: {}\n", maps.error());
        return 1;
    }
    std::string root_template = (fs::temp_directory_path() / "reelvane_startup_XXXXXX").string();
    if (!::mkdtemp(root_template.data())) {
        fmt::print(stderr, "startup_bench: cannot make a folder under {}\n", fs::temp_directory_path().string());
        return 1;
    }
    const fs::path root = root_template;

    fmt::print(
        "start-up: process spawn to first window map, first paint in #18181B, page load event end\n"
        "  A: {}\n  B: {}\n",
        reelvane.binary.string(), kBare.binary.string());
    const Program* programs[] = {&reelvane, &kBare};
    std::vector<Run> results[2];
    int failures = 0;
    for (int run = 0; run <= options->runs; ++run) {
        for (int which = 0; which < 2; ++which) {
            const Program& program = *programs[which];
            const fs::path folder = root / fmt::format("{}-{}", program.name, run);
            auto time = measure_once(program, folder, root / ("profile-" + program.name), server->name(), **maps);
            const std::string name = run == 0 ? "warm-up" : fmt::format("run {:>2}", run);
            if (time) {
                fmt::print("  {} {:<8}  map {}  paint {}  load {:7.1f} ms  (navigation start {:6.1f} ms)\n", name,
                           program.name, optional_ms(time->mapped), optional_ms(time->painted), time->load_end,
                           time->navigation_start);
                if (run > 0) results[which].push_back(*time);
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            } else {
                fmt::print("  {} {:<8}  failed: {} (its folder, with the program's logs: {})\n", name, program.name,
                           time.error(), folder.string());
                ++failures;
            }
            std::fflush(stdout);
        }
    }
    if (failures == 0) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    if (results[0].empty() || results[1].empty()) {
        fmt::print(stderr, "startup_bench: a program was never measured\n");
        return 1;
    }
    auto loads = [](const std::vector<Run>& runs) {
        std::vector<double> values;
        for (const auto& run : runs) values.push_back(run.load_end);
        return values;
    };
    const double ours = median(loads(results[0]));
    const double bare = median(loads(results[1]));
    fmt::print("\nmedians over {} and {} runs          map        paint      load\n", results[0].size(),
               results[1].size());
    for (int which = 0; which < 2; ++which)
        fmt::print("  {:<34} {}  {}  {:7.1f} ms\n", programs[which]->name,
                   optional_ms(median_of(results[which], &Run::mapped)),
                   optional_ms(median_of(results[which], &Run::painted)), which == 0 ? ours : bare);
    const double ratio = ours / bare;
    fmt::print("  ratio reelvane / bare, load: {:.2f} (target: at most {:.1f}, {})\n", ratio, kTargetRatio,
               ratio <= kTargetRatio ? "met" : "missed");
    const auto map = median_of(results[0], &Run::mapped);
    const auto paint = median_of(results[0], &Run::painted);
    fmt::print("  reelvane window mapped {} and painted {} after spawn (target: both under {:.0f} ms, {})\n",
               optional_ms(map), optional_ms(paint), kTargetMapMs,
               map && paint && *map < kTargetMapMs && *paint < kTargetMapMs ? "met" : "missed");
    return failures == 0 ? 0 : 1;
}
