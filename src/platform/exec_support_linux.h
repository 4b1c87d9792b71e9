#pragma once

// What the two ways of starting a program here share, child processes
// (process_linux.cpp) and detached programs (detached_process_linux.cpp): the arrays an
// exec call takes and close-on-exec pipes. Internal to src/platform.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace reelvane::platform::exec_support {

inline void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// This process's environment with `extra` added, its entries replacing those of the same
// name.
inline std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view item(*entry);
        auto name = item.substr(0, item.find('='));
        if (!extra.contains(std::string(name))) out.emplace_back(item);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

// The argument and environment arrays of an exec call, pointing into strings kept here.
struct ExecArrays {
    explicit ExecArrays(const ProcessOptions& options)
        : arguments(options.argv), environment(merged_environment(options.env)) {
        for (auto& item : arguments) argv.push_back(item.data());
        argv.push_back(nullptr);
        for (auto& item : environment) envp.push_back(item.data());
        envp.push_back(nullptr);
    }
    ExecArrays(const ExecArrays&) = delete;
    ExecArrays& operator=(const ExecArrays&) = delete;

    std::vector<std::string> arguments, environment;
    std::vector<char*> argv, envp;
};

struct Pipe {
    int read = -1, write = -1;
};

// A pipe whose ends are closed on exec; the system's error text on failure.
inline std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return Pipe{fds[0], fds[1]};
}

}  // namespace reelvane::platform::exec_support
