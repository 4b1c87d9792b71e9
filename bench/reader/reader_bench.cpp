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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <streambuf>
#include <string>
#include <vector>

#include "demo/demo_reader.h"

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
        if (!read_varint(clip, pos, command) || !read_varint(clip, pos, tick) ||
            !read_varint(clip, pos, size) || size > clip.size() - pos) {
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
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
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
        auto largest =
            std::max_element(clips.begin(), clips.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
        std::string long_demo = make_long_demo(*largest);
        if (!long_demo.empty()) out.push_back(std::move(long_demo));
        return out;
    }();
    run(state, demo, "no demo clip to make the long demo from");
}
BENCHMARK(BM_ReadLongDemo)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
