// Round trips of "isAdmin" page calls through the real webview: a page served from a
// loopback origin keeps 1 or 64 calls in flight and measures each call from its emit to
// its reply event. Prints calls per second and latency percentiles per setting.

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

#include "shell/app.h"
#include "shell/page_calls.h"
#include "webview/gtk_shell.h"

namespace {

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
async function start() {
  const api = window.__REELVANE__;
  if (!api) { setTimeout(start, 20); return; }
  await run(api, 64, 2000);  // warm-up
  const results = [];
  for (const [inFlight, total] of SETTINGS) results.push(await run(api, inFlight, total));
  await fetch('/result', {method: 'POST', body: JSON.stringify(results)});
}
start();
</script>)";

double percentile(std::vector<double> values, double p) {
    std::ranges::sort(values);
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace reelvane;
    const int single_calls = argc > 1 ? std::stoi(argv[1]) : 5'000;
    const int parallel_calls = argc > 2 ? std::stoi(argv[2]) : 50'000;

    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::string> result;

    httplib::Server site;
    site.set_keep_alive_max_count(1);
    std::string page(kPage);
    page.replace(page.find("SETTINGS"), 8,
                 fmt::format("[[1, {}], [64, {}]]", single_calls, parallel_calls));
    site.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        // Cross-origin isolation gives the page a finer performance.now().
        response.set_header("Cross-Origin-Opener-Policy", "same-origin");
        response.set_header("Cross-Origin-Embedder-Policy", "require-corp");
        response.set_content(page, "text/html; charset=utf-8");
    });
    site.Post("/result", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            result = request.body;
        }
        arrived.notify_all();
        response.set_content("", "text/plain");
    });
    const int port = site.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { site.listen_after_bind(); });

    auto shell = webview::create_gtk_shell({.permissions = {.apex_domain = "reelvane.invalid"}});
    if (!shell) {
        std::fprintf(stderr, "rpc bench: %s\n", shell.error().c_str());
        site.stop();
        serving.join();
        return 1;
    }
    const BuildSettings build;
    int status = 0;
    {
        App app(**shell, build, {std::nullopt, std::filesystem::temp_directory_path()});
        std::thread watcher;
        auto ran = (*shell)->run([&]() -> std::expected<void, std::string> {
            subscribe_page_calls(app);
            webview::WindowConfig config{.label = "main",
                                         .title = "rpc bench",
                                         .url = fmt::format("http://127.0.0.1:{}/", port)};
            if (auto created = (*shell)->create_window(config, nullptr); !created) return created;
            watcher = std::thread([&] {
                std::unique_lock guard(mutex);
                arrived.wait_for(guard, std::chrono::minutes(5),
                                 [&] { return result.has_value(); });
                guard.unlock();
                (void)(*shell)->close_window("main");
            });
            return {};
        });
        if (watcher.joinable()) watcher.join();
        if (!ran) {
            std::fprintf(stderr, "rpc bench: %s\n", ran.error().c_str());
            status = 1;
        }
    }
    site.stop();
    serving.join();
    if (!result) {
        std::fprintf(stderr, "rpc bench: the page reported no result\n");
        return 1;
    }

    std::printf("%-10s %8s %12s %9s %9s %9s\n", "in flight", "calls", "calls/s", "p50 ms", "p99 ms",
                "max ms");
    for (const auto& run : nlohmann::json::parse(*result)) {
        auto latencies = run["latenciesMs"].get<std::vector<double>>();
        const double seconds = run["elapsedMs"].get<double>() / 1000.0;
        std::printf("%-10d %8zu %12.0f %9.3f %9.3f %9.3f\n", run["inFlight"].get<int>(),
                    latencies.size(), static_cast<double>(latencies.size()) / seconds,
                    percentile(latencies, 0.50), percentile(latencies, 0.99),
                    percentile(latencies, 1.0));
    }
    return status;
}
