#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace reelvane::platform {

// The running program's command-line arguments, argv[0] included (Linux: read from
// /proc/self/cmdline). Empty when the system cannot tell.
std::vector<std::string> own_arguments();

// Replaces the running process with `program` started with `arguments` (argv[0]
// first), keeping the process id and environment (Windows: starts the program and ends
// this one). Returns only when that fails, with the system's error text.
std::expected<void, std::string> restart_in_place(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments);

}  // namespace reelvane::platform
