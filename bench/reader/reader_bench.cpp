// Reading the shared demo clips on one core with every entity decoded. bytes_per_second is the
// demo throughput; the "entities" counter is the entity creations and updates decoded per run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo/demo_reader.h"

namespace {

const std::filesystem::path kDemos = std::filesystem::path(REELVANE_SHARED_DIR) / "demos";

std::vector<std::string> load_clips() {
    std::vector<std::string> clips;
    if (!std::filesystem::is_directory(kDemos)) return clips;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(kDemos)) {
        if (e.path().extension() == ".dem") paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        clips.push_back(s.str());
    }
    return clips;
}

void BM_ReadClips(benchmark::State& state) {
    static const std::vector<std::string> clips = load_clips();
    if (clips.empty()) {
        state.SkipWithError("no demo clips in the shared folder");
        return;
    }
    std::int64_t bytes = 0;
    double entities = 0;
    for (auto _ : state) {
        for (const std::string& clip : clips) {
            std::istringstream in(clip);
            tickscribe::demo::Cs2DemoReader reader(in, {});
            auto result = reader.read_to_end();
            benchmark::DoNotOptimize(result);
            bytes += static_cast<std::int64_t>(clip.size());
            entities += static_cast<double>(reader.stats().entities_created +
                                            reader.stats().entity_updates);
        }
    }
    state.SetBytesProcessed(bytes);
    state.counters["entities"] = benchmark::Counter(entities, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadClips)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
