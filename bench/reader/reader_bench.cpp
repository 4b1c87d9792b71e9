// Reading demos on one core with every entity decoded, from memory.
//
// BM_ReadClips reads each shared clip in full per iteration; the clips are short, so it includes
// the fixed costs of every demo (send tables, class info, baselines, entity creation).
// BM_ReadLongDemo reads one long demo the benchmark makes from a clip: its frames, then its
// packet frames again and again, then its stop frame. Comparing the two shows how the reader
// scales with the demo's size.
//
// Counters: "MB/s" is demo bytes (10^6) per second of CPU time, "entities" the entity creations
// and updates decoded per iteration, "dropped" the packets cut short by decoding failures (0 for
// the figures to count).
//
// BM_SideBySideCsda times whole processes on the shared clips: tickscribe, then the command-line
// analyser of the npm package @akiver/cs-demo-analyzer (csda), clip by clip, A B A B. It is a
// reference only, installed by bench/reader/run into the build folder. Counters: the median
// wall time of one analysis by each, and "csda/tickscribe", the median of the pairs' ratios.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <streambuf>
#include <string>
#include <vector>

#include "demo/demo_reader.h"
#include "platform/process.h"

namespace {

const std::filesystem::path kDemos = std::filesystem::path(REELVANE_SHARED_DIR) / "demos";
constexpr std::size_t kLongDemoBytes = 64u << 20;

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
        clips.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return clips;
}

// A read-only stream buffer over bytes held elsewhere, so no pass copies the demo.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(const std::string& bytes) {
        char* p = const_cast<char*>(bytes.data());
        setg(p, p, p + bytes.size());
    }
};

// One frame of the container, as its bytes in the file.
struct RawFrame {
    std::uint32_t command = 0;  // without the compression flag
    std::string bytes;
};

bool read_varint(const std::string& s, std::size_t& pos, std::uint32_t& out) {
    out = 0;
    for (unsigned i = 0; i < 5 && pos < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[pos++]);
        out |= static_cast<std::uint32_t>(c & 0x7f) << (7 * i);
        if (!(c & 0x80)) return true;
    }
    return false;
}

// A demo of about kLongDemoBytes: the clip's frames, its packet frames repeated, its stop frame.
// Empty when the clip's frames cannot be split.
std::string make_long_demo(const std::string& clip) {
    constexpr std::size_t kPreamble = 16;
    constexpr std::uint32_t kCompressed = 64, kStop = 0, kPacket = 7;
    if (clip.size() < kPreamble) return {};
    std::vector<RawFrame> frames;
    for (std::size_t pos = kPreamble; pos < clip.size();) {
        std::size_t start = pos;
        std::uint32_t command = 0, tick = 0, size = 0;
        if (!read_varint(clip, pos, command) || !read_varint(clip, pos, tick) || !read_varint(clip, pos, size) ||
            size > clip.size() - pos) {
            return {};
        }
        pos += size;
        frames.push_back({command & ~kCompressed, clip.substr(start, pos - start)});
    }
    std::string head = clip.substr(0, kPreamble), packets, stop;
    for (const RawFrame& f : frames) {
        if (f.command == kStop) {
            stop += f.bytes;
        } else {
            head += f.bytes;
            if (f.command == kPacket) packets += f.bytes;
        }
    }
    if (packets.empty()) return {};
    std::string out = head;
    while (out.size() + packets.size() + stop.size() <= kLongDemoBytes) out += packets;
    return out + stop;
}

// Reads each demo once; returns the bytes read and adds up the counters.
std::int64_t read_all(const std::vector<std::string>& demos, double& entities, double& dropped) {
    std::int64_t bytes = 0;
    for (const std::string& demo : demos) {
        MemoryBuffer buffer(demo);
        std::istream in(&buffer);
        tickscribe::demo::Cs2DemoReader reader(in, {});
        auto result = reader.read_to_end();
        benchmark::DoNotOptimize(result);
        bytes += static_cast<std::int64_t>(demo.size());
        const auto& stats = reader.stats();
        entities += static_cast<double>(stats.entities_created + stats.entity_updates);
        dropped += static_cast<double>(stats.dropped_packets);
    }
    return bytes;
}

void run(benchmark::State& state, const std::vector<std::string>& demos, const char* missing) {
    if (demos.empty()) {
        state.SkipWithError(missing);
        return;
    }
    std::int64_t bytes = 0;
    double entities = 0, dropped = 0;
    for (auto _ : state) bytes += read_all(demos, entities, dropped);
    state.SetBytesProcessed(bytes);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["entities"] = benchmark::Counter(entities, benchmark::Counter::kAvgIterations);
    state.counters["dropped"] = benchmark::Counter(dropped, benchmark::Counter::kAvgIterations);
}

void BM_ReadClips(benchmark::State& state) {
    static const std::vector<std::string> clips = load_clips();
    run(state, clips, "no demo clips in the shared folder");
}
BENCHMARK(BM_ReadClips)->Unit(benchmark::kMillisecond);

void BM_ReadLongDemo(benchmark::State& state) {
    static const std::vector<std::string> demo = [] {
        std::vector<std::string> clips = load_clips();
        std::vector<std::string> out;
        if (clips.empty()) return out;
        // The largest clip has the most packet frames to repeat.
        auto largest = std::max_element(clips.begin(), clips.end(),
                                        [](const auto& a, const auto& b) { return a.size() < b.size(); });
        std::string long_demo = make_long_demo(*largest);
        if (!long_demo.empty()) out.push_back(std::move(long_demo));
        return out;
    }();
    run(state, demo, "no demo clip to make the long demo from");
}
BENCHMARK(BM_ReadLongDemo)->Unit(benchmark::kMillisecond);

// The csda program the npm package ships for this platform, under the build folder.
const std::filesystem::path kCsda =
    std::filesystem::path(CSDA_DIR) / "node_modules/@akiver/cs-demo-analyzer/dist/bin/linux-x64/csda";

bool npm_on_path() {
    const char* path = std::getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((std::string(dir) + "/npm").c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Wall time of one whole run in milliseconds, or the reason it failed.
std::expected<double, std::string> time_run(std::vector<std::string> argv) {
    reelvane::platform::ProcessOptions options;
    options.argv = std::move(argv);
    auto start = std::chrono::steady_clock::now();
    auto code = reelvane::platform::run_to_end(options, std::chrono::minutes(2));
    auto end = std::chrono::steady_clock::now();
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return std::unexpected(options.argv[0] + " exited with " + std::to_string(*code));
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_SideBySideCsda(benchmark::State& state) {
    if (!std::filesystem::exists(kCsda)) {
        state.SkipWithError(npm_on_path() ? "csda is not installed in the build folder; bench/reader/run "
                                            "installs @akiver/cs-demo-analyzer with npm"
                                          : "npm is not installed, so csda (@akiver/cs-demo-analyzer) is "
                                            "missing; side by side skipped");
        return;
    }
    std::vector<std::filesystem::path> clips;
    if (std::filesystem::is_directory(kDemos)) {
        for (const auto& e : std::filesystem::directory_iterator(kDemos)) {
            if (e.path().extension() == ".dem") clips.push_back(e.path());
        }
    }
    std::sort(clips.begin(), clips.end());
    if (clips.empty()) {
        state.SkipWithError("no demo clips in the shared folder");
        return;
    }
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("reader_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(out);
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        for (const auto& clip : clips) {
            auto a = time_run({TICKSCRIBE_PATH, clip.string(), "-o", (out / "tickscribe.json").string()});
            auto b = time_run({kCsda.string(), "-demo-path", clip.string(), "-format", "json", "-source", "valve",
                               "-output", out.string()});
            if (!a || !b) {
                std::filesystem::remove_all(out);
                state.SkipWithError((!a ? a.error() : b.error()).c_str());
                return;
            }
            ours.push_back(*a);
            theirs.push_back(*b);
            ratios.push_back(*b / *a);
        }
    }
    std::filesystem::remove_all(out);
    state.counters["tickscribe_ms"] = median(ours);
    state.counters["csda_ms"] = median(theirs);
    state.counters["csda/tickscribe"] = median(ratios);
}
BENCHMARK(BM_SideBySideCsda)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
