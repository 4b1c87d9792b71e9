#include "output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tickscribe {
namespace {

std::string systemError(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

bool namesSameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

std::expected<void, std::string> replaceFile(const std::string& path, std::string_view bytes) {
    std::vector<char> temporary(path.begin(), path.end());
    for (char c : std::string_view(".tmp-XXXXXX")) temporary.push_back(c);
    temporary.push_back('\0');
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return std::unexpected(systemError("create", path));
    const std::string temporaryPath(temporary.data());

    auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
        std::string message = systemError(what, temporaryPath);
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        return std::unexpected(std::move(message));
    };
    if (::fchmod(fd, 0644) != 0) return fail("chmod");
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        std::string message = systemError("close", temporaryPath);
        ::unlink(temporaryPath.c_str());
        return std::unexpected(std::move(message));
    }
    if (std::rename(temporaryPath.c_str(), path.c_str()) != 0) {
        std::string message = systemError("rename", path);
        ::unlink(temporaryPath.c_str());
        return std::unexpected(std::move(message));
    }
    return {};
}

}  // namespace tickscribe
