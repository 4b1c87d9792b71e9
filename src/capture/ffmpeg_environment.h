#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace reelvane::capture {

// One glibc malloc setting: its name in GLIBC_TUNABLES, the older variable of its own
// that sets it too, and the value ffmpeg gets.
struct MallocTunable {
    std::string_view name;
    std::string_view alias;
    std::string_view value;
};

// glibc's malloc settings for ffmpeg, which allocates a buffer the size of a frame for
// every frame it reads: freed memory stays with the process up to 512 MiB, blocks up to
// 32 MiB (a 4K BGRA frame) come from the heap instead of a mapping of their own, and every
// thread allocates from the one main heap (a thread's own arena is a heap of at most
// 64 MiB that goes back to the system whole once its last block is freed, whatever the
// trim threshold). So each frame's buffer is not handed back and faulted in again for the
// next. An ffmpeg built on another C library ignores them.
inline constexpr std::array<MallocTunable, 3> kFfmpegMallocTunables = {{
    {"glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_", "536870912"},
    {"glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_", "33554432"},
    {"glibc.malloc.arena_max", "MALLOC_ARENA_MAX", "1"},
}};

// Looks up one variable of an environment; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// What ffmpeg's environment puts in place of the inherited one's entries (for
// ProcessOptions::env): GLIBC_TUNABLES with the inherited value first and then each of the
// settings above that the inherited environment does not set already, either there or by
// its own variable, so that the user's own choices stand. Empty when it sets them all.
std::map<std::string, std::string> ffmpeg_environment(const EnvironmentLookup& inherited);

// The same for this process's environment, which it only reads.
std::map<std::string, std::string> ffmpeg_environment();

}  // namespace reelvane::capture
