// Round trips of "isAdmin" page calls through the real webview, beside a bare WebKitGTK
// echo: a page served from a loopback origin keeps 1 or 64 calls in flight and measures
// each call from its emit to its reply event. The bare echo's page runs the same loop over
// a script message handler that evaluates each request straight back. Prints calls per
// second and latency percentiles per setting, and the ratios of the two.

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "bare_echo.h"
#include "shell/app.h"
#include "shell/page_calls.h"
#include "webview/gtk_shell.h"

namespace {

// Page template whose `SETTINGS`, `BARE` and `'/result'` are replaced by `page_for` before
// serving. `run` first sends `inFlight` calls, and each reply's listener sends the next, so at
// most `inFlight` calls are ever outstanding. Each latency runs from a call's emit to its reply
// event. A warm-up of 2000 calls at 64 in flight runs before the measured settings, and `start`
// retries every 20 ms until the API object exists.
constexpr std::string_view kPage =
    R"(<!doctype html><meta charset="utf-8"><title>rpc bench</title><script>
function run(api, inFlight, total) {
  return new Promise((resolve) => {
    const latencies = new Float64Array(total);
    let next = 0, done = 0, started = 0;
    function send(i) {
      const id = 'b' + inFlight + '-' + i;
      const start = performance.now();
      const unlisten = api.event.listen('recording:result:' + id, () => {
        latencies[i] = performance.now() - start;
        unlisten();
        if (++done === total) resolve({inFlight, total, elapsedMs: performance.now() - started,
                                       latenciesMs: Array.from(latencies)});
        else if (next < total) send(next++);
      });
      api.event.emit('recording:call', {id, method: 'isAdmin'});
    }
    started = performance.now();
    for (let k = 0; k < inFlight && next < total; k++) send(next++);
  });
}
// The bare echo's side: the same listen and emit over the handler "echo".
function bareApi() {
  const listeners = new Map();
  window.__bareEcho = (request) => {
    const name = 'recording:result:' + request.id;
    for (const callback of Array.from((listeners.get(name) || new Map()).values()))
      callback({event: name, payload: {ok: true, value: true}});
  };
  let nextId = 1;
  return {event: {
    listen(name, callback) {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, callback);
      return () => listeners.get(name).delete(id);
    },
    emit(name, payload) { window.webkit.messageHandlers.echo.postMessage(JSON.stringify(payload)); },
  }};
}
async function start() {
  const api = BARE ? bareApi() : window.__REELVANE__;
  if (!api) { setTimeout(start, 20); return; }
  await run(api, 64, 2000);  // warm-up
  const results = [];
  for (const [inFlight, total] of SETTINGS) results.push(await run(api, inFlight, total));
  await fetch('/result', {method: 'POST', body: JSON.stringify(results)});
}
start();
</script>)";

// One printed line: a single setting's call count, throughput and latencies in milliseconds.
struct Row {
    int in_flight = 0;
    std::size_t calls = 0;
    double per_second = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Nearest rank with rounding. For 5000 values at p = 0.99 the index is 0.99 × 4999 + 0.5 =
// 4949.51, truncated to 4949; p = 1.0 gives the last value, the maximum. Takes a copy, so the sort
// does not reorder the caller's values.
double percentile(std::vector<double> values, double p) {
    std::ranges::sort(values);
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Parses the JSON array the page posts, one entry per setting. Throughput is calls over elapsed
// seconds: 50,000 calls in 4000 ms gives 12,500 calls/s.
std::vector<Row> rows_of(const std::string& result) {
    std::vector<Row> rows;
    for (const auto& run : nlohmann::json::parse(result)) {
        auto latencies = run["latenciesMs"].get<std::vector<double>>();
        const double seconds = run["elapsedMs"].get<double>() / 1000.0;
        rows.push_back({run["inFlight"].get<int>(), latencies.size(), static_cast<double>(latencies.size()) / seconds,
                        percentile(latencies, 0.50), percentile(latencies, 0.99), percentile(latencies, 1.0)});
    }
    return rows;
}

void print_rows(const char* name, const std::vector<Row>& rows) {
    for (const auto& row : rows)
        std::printf("%-10s %-10d %8zu %12.0f %9.3f %9.3f %9.3f\n", name, row.in_flight, row.calls, row.per_second,
                    row.p50, row.p99, row.max);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace reelvane;
    // The first argument is the call total at 1 in flight, the second the total at 64; `std::stoi`
    // throws on a non-number.
    const int single_calls = argc > 1 ? std::stoi(argv[1]) : 5'000;
    const int parallel_calls = argc > 2 ? std::stoi(argv[2]) : 50'000;

    // The mutex guards both results, which the server thread writes and the main thread and the
    // watcher read; `arrived` wakes the watcher.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::string> ours_result, bare_result;

    httplib::Server site;
    // Each connection is closed after one request.
    site.set_keep_alive_max_count(1);
    auto page_for = [&](bool bare) {
        std::string page(kPage);
        // The lengths 8, 4 and 9 are those of "SETTINGS", "BARE" and "'/result'", each found at
        // its first occurrence in the template. With the defaults, `SETTINGS` becomes `[[1, 5000],
        // [64, 50000]]`.
        page.replace(page.find("SETTINGS"), 8, fmt::format("[[1, {}], [64, {}]]", single_calls, parallel_calls));
        page.replace(page.find("BARE"), 4, bare ? "true" : "false");
        // The bare page posts to `/result?bare`, so the handler below stores its body in
        // `bare_result`.
        page.replace(page.find("'/result'"), 9, bare ? "'/result?bare'" : "'/result'");
        return page;
    };
    const std::string ours_page = page_for(false), bare_page = page_for(true);
    // The handler holds the page by reference; `ours_page` and `bare_page` live until `main`
    // returns, after the site has stopped.
    auto serve = [](const std::string& page) {
        return [&page](const httplib::Request&, httplib::Response& response) {
            // Cross-origin isolation gives the page a finer performance.now().
            response.set_header("Cross-Origin-Opener-Policy", "same-origin");
            response.set_header("Cross-Origin-Embedder-Policy", "require-corp");
            response.set_content(page, "text/html; charset=utf-8");
        };
    };
    site.Get("/", serve(ours_page));
    site.Get("/bare", serve(bare_page));
    // Runs on the server thread. The result is stored under the lock, and the watcher is woken
    // after the lock is released.
    site.Post("/result", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            (request.has_param("bare") ? bare_result : ours_result) = request.body;
        }
        arrived.notify_all();
        response.set_content("", "text/plain");
    });
    const int port = site.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { site.listen_after_bind(); });
    // Must run on every path out of `main` once serving has started, since a joinable
    // `std::thread` that is destroyed ends the program.
    auto stop_site = [&] {
        site.stop();
        serving.join();
    };

    auto shell = webview::create_gtk_shell({.permissions = {.apex_domain = "reelvane.invalid"}});
    if (!shell) {
        std::fprintf(stderr, "rpc bench: %s\n", shell.error().c_str());
        stop_site();
        return 1;
    }
    // The bare echo first, on its own loop; then the page calls on the shell's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // The bare echo runs its own GTK loop, and its predicate is asked every 20 ms. It ends once
    // its result arrives, or five minutes from the deadline's start if none does.
    bench::run_bare_echo(fmt::format("http://127.0.0.1:{}/bare", port), [&] {
        std::lock_guard guard(mutex);
        return bare_result.has_value() || std::chrono::steady_clock::now() > deadline;
    });

    const BuildSettings build;
    int status = 0;
    {
        // Scoped so the App and the watcher are gone before `stop_site`.
        App app(**shell, build, {std::nullopt, std::filesystem::temp_directory_path()});
        std::thread watcher;
        // The callback subscribes page calls, opens the window at the site's root and starts the
        // watcher; a window that cannot be created is returned as the error.
        auto ran = (*shell)->run([&]() -> std::expected<void, std::string> {
            subscribe_page_calls(app);
            webview::WindowConfig config{
                .label = "main", .title = "rpc bench", .url = fmt::format("http://127.0.0.1:{}/", port)};
            if (auto created = (*shell)->create_window(config, nullptr); !created) return created;
            // Waits for the page's result, or at most five minutes past the bare echo's deadline,
            // then closes the main window. The lock is released first, so closing the window never
            // holds it.
            watcher = std::thread([&] {
                std::unique_lock guard(mutex);
                arrived.wait_until(guard, deadline + std::chrono::minutes(5), [&] { return ours_result.has_value(); });
                guard.unlock();
                (void)(*shell)->close_window("main");
            });
            return {};
        });
        // The watcher exists only if the window was created; it is joined before the App it
        // captures by reference is destroyed.
        if (watcher.joinable()) watcher.join();
        if (!ran) {
            std::fprintf(stderr, "rpc bench: %s\n", ran.error().c_str());
            status = 1;
        }
    }
    stop_site();
    // Both results are needed for the ratios; if ours arrived, the missing one is the bare echo's.
    if (!ours_result || !bare_result) {
        std::fprintf(stderr, "rpc bench: the %s page reported no result\n", ours_result ? "bare echo" : "page call");
        return 1;
    }

    const auto ours = rows_of(*ours_result), bare = rows_of(*bare_result);
    std::printf("%-10s %-10s %8s %12s %9s %9s %9s\n", "", "in flight", "calls", "calls/s", "p50 ms", "p99 ms",
                "max ms");
    print_rows("page call", ours);
    print_rows("bare echo", bare);
    std::printf("\nratio page call / bare echo\n%-10s %12s %9s %9s\n", "in flight", "calls/s", "p50", "p99");
    // Rows pair up by position, both in `SETTINGS` order, up to the shorter list. A calls/s ratio
    // above 1 means page calls are faster; p50 and p99 ratios above 1 mean they are slower.
    for (std::size_t i = 0; i < ours.size() && i < bare.size(); ++i)
        std::printf("%-10d %12.2f %9.2f %9.2f\n", ours[i].in_flight, ours[i].per_second / bare[i].per_second,
                    ours[i].p50 / bare[i].p50, ours[i].p99 / bare[i].p99);
    // Goals: one in flight within 1.2 times the bare echo's p50 and under 2 ms at p99;
    // 64 in flight at 10,000 calls/s or more.
    for (std::size_t i = 0; i < ours.size() && i < bare.size(); ++i) {
        // The setting of 1 in flight is judged on latency; the other setting (64) is judged on
        // throughput.
        if (ours[i].in_flight == 1)
            std::printf("targets, 1 in flight: p50 ratio at most 1.2 (%s), p99 under 2 ms (%s)\n",
                        ours[i].p50 <= 1.2 * bare[i].p50 ? "met" : "missed", ours[i].p99 < 2.0 ? "met" : "missed");
        else
            std::printf("target, %d in flight: at least 10000 calls/s (%s)\n", ours[i].in_flight,
                        ours[i].per_second >= 10'000 ? "met" : "missed");
    }
    // Is 1 if the shell's run reported an error, even though results were printed.
    return status;
}
