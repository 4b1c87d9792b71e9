#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace reelvane::recorder {

// `text` reduced to characters that are safe in a file name on every platform and that
// OBS's file name formatting takes literally: control characters, '/', '\', ':', '*',
// '?', '"', '<', '>', '|' and '%' are dropped, and trailing dots and spaces removed.
// Nothing when what is left is empty, "." or "..".
std::optional<std::string> safe_video_name(std::string_view text);

// The file name of a demo path, '/' and '\' both counting as separators; empty when it is
// not valid UTF-8.
std::string demo_file_name(std::string_view demo_path);

// The file stem of a demo path, '/' and '\' both counting as separators; "demo" when
// the path has no file name or its stem is not a safe name.
std::string demo_stem(std::string_view demo_path);

// `name`, or `name` with "_2", "_3", ... appended when a file of that stem (a video of
// any container or a chapter file) already lies in `folder`, so no item's files replace
// another's.
std::string unique_video_name(const std::filesystem::path& folder, const std::string& name);

// The clock the video names are stamped with: Unix time in milliseconds.
std::int64_t unix_millis_now();

// "m:ss" for the whole seconds of `seconds` (0:00, 1:05, 61:40).
std::string chapter_time(double seconds);

}  // namespace reelvane::recorder
