#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace reelvane {

// Writes `bytes` to a new temporary file in the folder of `path` (named after it, unique
// in this process), with permissions `mode`, flushed to disk. Its path, or nothing when
// it could not be written whole (then no temporary is left behind).
std::optional<std::filesystem::path> write_temporary_beside(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode);

// Replaces `path` by `bytes` through a temporary file renamed over it, so that a reader
// sees either the old content or the new one, never a part. False, with `path`
// unchanged, when that fails.
bool replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace reelvane
