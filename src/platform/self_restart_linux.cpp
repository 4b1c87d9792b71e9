/*
 * Restarts the running program on Linux: own_arguments rebuilds argv from /proc/self/cmdline, and
 * restart_in_place passes a program path and such a list to execv.
 */
#include "platform/self_restart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace reelvane::platform {

// The file separates arguments with NUL bytes, and a trailing NUL adds no empty entry: "a\0b\0"
// gives {"a", "b"}. An unreadable file gives an empty list.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::expected<void, std::string> restart_in_place(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // With no arguments at all, the program path itself becomes argv[0].
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    // Flushes the stdio buffers, since execv discards any output that is still buffered.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(program.c_str(), argv.data());
    return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace reelvane::platform
