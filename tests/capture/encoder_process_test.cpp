// The environment of the ffmpeg that a live session starts: the real ffmpeg, waiting to
// open its video FIFO while its environment is read from /proc.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/encoder_process.h"
#include "obs_test_support.h"
#include "scoped_environment.h"

extern char** environ;

namespace reelvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOurs =
    "glibc.malloc.trim_threshold=536870912:glibc.malloc.mmap_threshold=33554432:glibc.malloc.arena_max=1";

std::vector<std::string> own_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) out.emplace_back(*entry);
    return out;
}

// The environment a process was started with, from /proc, once the system has put it in
// place (the file stays empty until the new program's stack is set up, a moment after the
// spawn returns). glibc's start-up cuts GLIBC_TUNABLES there in place, each ':' after a
// setting it knows becoming a NUL, so the value is read on over the NULs up to the next
// entry that names a variable of its own.
std::vector<std::string> started_environment(pid_t pid) {
    std::string block;
    for (const auto limit = std::chrono::steady_clock::now() + 30s;
         block.empty() && std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(1ms)) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        block.assign(std::istreambuf_iterator<char>(file), {});
    }
    std::vector<std::string> out;
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = std::min(block.find('\0', at), block.size());
        std::string entry = block.substr(at, end - at);
        at = end + 1;
        if (!out.empty() && out.back().starts_with("GLIBC_TUNABLES=") && entry.starts_with("glibc."))
            out.back() += ":" + entry;
        else
            out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::string> value_in(const std::vector<std::string>& environment, const std::string& name) {
    for (const auto& entry : environment)
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

struct InheritedCase {
    const char* what;
    std::optional<std::string> tunables;  // this process's GLIBC_TUNABLES
    std::optional<std::string> trim;      // this process's MALLOC_TRIM_THRESHOLD_
    std::optional<std::string> expected;  // ffmpeg's GLIBC_TUNABLES
};

TEST(EncoderProcess, FfmpegKeepsItsFrameBuffersMappedAndTheUsersMallocSettingsStand) {
    obs::testing::TempDir dir;
    const fs::path resources = dir.path() / "app";
    fs::create_directories(resources / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", resources / "ffmpeg/ffmpeg");
    const fs::path video = dir.path() / "video", audio = dir.path() / "audio";
    ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);

    const std::string ours = kOurs;
    const std::vector<InheritedCase> cases = {
        {"none of its own", std::nullopt, std::nullopt, ours},
        {"another setting", "glibc.malloc.tcache_count=16", std::nullopt, "glibc.malloc.tcache_count=16:" + ours},
        {"its own mmap threshold", "glibc.malloc.mmap_threshold=1048576", std::nullopt,
         "glibc.malloc.mmap_threshold=1048576:glibc.malloc.trim_threshold=536870912:glibc.malloc.arena_max=1"},
        {"its own trim threshold by the older variable", std::nullopt, "0",
         "glibc.malloc.mmap_threshold=33554432:glibc.malloc.arena_max=1"},
        {"all its own", "glibc.malloc.arena_max=4:glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=2",
         std::nullopt, "glibc.malloc.arena_max=4:glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::ScopedEnvironment inherited;
        inherited.set("REELVANE_INHERITED_MARK", "kept");
        c.tunables ? inherited.set("GLIBC_TUNABLES", *c.tunables) : inherited.unset("GLIBC_TUNABLES");
        c.trim ? inherited.set("MALLOC_TRIM_THRESHOLD_", *c.trim) : inherited.unset("MALLOC_TRIM_THRESHOLD_");
        inherited.unset("MALLOC_MMAP_THRESHOLD_");
        inherited.unset("MALLOC_ARENA_MAX");
        const auto before = own_environment();

        auto ffmpeg = spawn_ffmpeg(resources, "x264", 30, 64, 64, video.string(), audio.string(), "srt://127.0.0.1:9");
        ASSERT_TRUE(ffmpeg) << ffmpeg.error();
        const pid_t pid = ffmpeg->child->with_lock([](auto& child) { return child->pid(); });
        const auto started = started_environment(pid);
        kill_ffmpeg_and_tail(ffmpeg->child);

        EXPECT_EQ(value_in(started, "GLIBC_TUNABLES"), c.expected);
        EXPECT_EQ(value_in(started, "MALLOC_TRIM_THRESHOLD_"), c.trim);
        EXPECT_EQ(value_in(started, "REELVANE_INHERITED_MARK"), "kept");
        EXPECT_EQ(own_environment(), before);
    }
}

}  // namespace
}  // namespace reelvane::capture
