#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloads/fetched_demos.h"

namespace reelvane::downloads {

// The rules of the Demos folder that both downloads follow: which files are demos, how a
// fetched demo gets a name there without replacing anything, and what the job deletes at
// its end.

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Whether a file name ends in ".dem" in any letter case, with something before it.
bool is_demo_file_name(std::string_view name);

// `name` in `folder`, or the first of "<stem> (2).dem", "<stem> (3).dem", ... that is
// free; anything at a path, a dangling link included, makes it taken. Gives up past
// "<stem> (10000).dem" or a name longer than 255 bytes, and with kCancelled
// (common/cancelled.h) once a cancel is requested.
std::expected<std::filesystem::path, std::string> free_demo_path(const std::filesystem::path& folder,
                                                                 const std::string& name,
                                                                 const std::atomic<bool>& cancel_requested);

// Moves `found` to free_demo_path(folder, name) without ever replacing a file (a copy
// when it cannot be renamed there); the path it got, free_demo_path's error or
// "mover .dem: {}".
std::expected<std::filesystem::path, std::string> move_demo_into(const std::filesystem::path& found,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& name,
                                                                 const std::atomic<bool>& cancel_requested);

// Adds `demo` to `demos.downloaded_files` unless it is listed already.
void list_for_deletion(FetchedDemos& demos, const std::filesystem::path& demo);

}  // namespace reelvane::downloads
