#pragma once

#include <filesystem>
#include <optional>

namespace reelvane {

// The running program's own file (on Linux /proc/self/exe resolved; on Windows
// GetModuleFileNameW). Nothing when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running program; nothing when unknown or without a parent.
std::optional<std::filesystem::path> executable_dir();

}  // namespace reelvane
