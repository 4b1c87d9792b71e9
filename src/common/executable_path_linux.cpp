/*
 * Finds the running program's file by reading the /proc/self/exe link, and its folder from that;
 * any failure yields nothing.
 */
#include "common/executable_path.h"

#include <system_error>

namespace reelvane {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> executable_dir() {
    auto path = executable_path();
    if (!path || !path->has_parent_path()) return std::nullopt;
    return path->parent_path();
}

}  // namespace reelvane
