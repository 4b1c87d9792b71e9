// The native share of one page call: dispatch_recording_call for "isAdmin" (its two
// dispatch log lines, the method and the reply emit) on the in-memory webview, without
// the page, the webview's IPC or the worker hand-off.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "shell/app.h"
#include "shell/page_calls.h"
#include "webview/memory_shell.h"

namespace {

void BM_DispatchIsAdmin(benchmark::State& state) {
    reelvane::webview::MemoryShell shell(reelvane::webview::PermissionSet{});
    const reelvane::BuildSettings build;
    reelvane::App app(shell, build, {std::nullopt, std::filesystem::temp_directory_path()});
    const nlohmann::json payload;
    for (auto _ : state) reelvane::dispatch_recording_call(app, "bench", "isAdmin", payload);
    state.SetItemsProcessed(state.iterations());
}
// The in-memory shell keeps every emitted event, so the run is kept short.
BENCHMARK(BM_DispatchIsAdmin)->Iterations(20'000);

void BM_ParseCallRequest(benchmark::State& state) {
    const std::string text = R"({"id":"b64-1234","method":"isAdmin","payload":null})";
    for (auto _ : state) benchmark::DoNotOptimize(reelvane::parse_call_request(text));
}
BENCHMARK(BM_ParseCallRequest);

}  // namespace

BENCHMARK_MAIN();
