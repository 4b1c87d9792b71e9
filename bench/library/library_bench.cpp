// list_demos over one folder of 10,000 demo files (and a few other files), as a large
// demo folder holds them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/settings_store.h"
#include "recorder/demo_library.h"

namespace fs = std::filesystem;

namespace {

// Also the count that the check after the timing loop expects `list_demos` to return.
constexpr int kDemos = 10'000;

class DemoFolder {
public:
    // Any folder left from an earlier run with the same process id is removed before the files are
    // made.
    DemoFolder() : root_(fs::temp_directory_path() / fmt::format("library_bench_{}", ::getpid())) {
        fs::remove_all(root_);
        const fs::path demos = root_ / "demos";
        fs::create_directories(demos);
        // Modification times are 1,700,000,000 plus `i` times 7919 seconds, wrapped at a year:
        // demo 1 lands 7919 s after demo 0.
        for (int i = 0; i < kDemos; ++i) {
            const fs::path file = demos / fmt::format("match_{:05}.dem", i);
            std::ofstream(file) << "demo";
            // Spread over a year, many sharing a second, so the sort has work to do.
            const timespec times[2] = {{1'700'000'000 + (i * 7919) % 31'536'000, 0},
                                       {1'700'000'000 + (i * 7919) % 31'536'000, 0}};
            ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        }
        // These 100 non-demo files must not be listed, or `listed` would exceed `kDemos`.
        for (int i = 0; i < 100; ++i) std::ofstream(demos / fmt::format("notes_{}.txt", i)) << "x";
        std::ofstream(root_ / "config.json") << nlohmann::json{{"demo_folders", {demos.string()}}}.dump();
    }
    ~DemoFolder() { fs::remove_all(root_); }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

void ListTenThousandDemos(benchmark::State& state) {
    // Static, so the 10,000 files are made once for every run of the benchmark and removed by the
    // destructor at exit.
    static const DemoFolder folder;
    const reelvane::SettingsStore store(folder.root());
    std::size_t listed = 0;
    for (auto _ : state) {
        auto reply = reelvane::recorder::list_demos(store);
        // Only the last iteration's count is kept for the check below.
        listed = reply["demos"].size();
        benchmark::DoNotOptimize(reply);
    }
    if (listed != kDemos) state.SkipWithError("wrong number of demos listed");
    state.counters["demos"] = static_cast<double>(listed);
}
BENCHMARK(ListTenThousandDemos)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
