#pragma once

// File descriptors: one owner that closes it, whole writes and reads to the end.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace reelvane::platform {

// Owns one open file descriptor and closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now, for the error that a late write reports there (0 on success).
    int close() {
        if (fd_ < 0) return 0;
        return ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// Writes all `size` bytes, at `offset` when given (the file position stays), else at the
// file position; goes on after interruptions. The system's error text on failure.
inline std::expected<void, std::string> write_all(int fd, const void* data, std::size_t size,
                                                  std::optional<std::int64_t> offset = std::nullopt) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written =
            offset ? ::pwrite(fd, bytes, size, static_cast<off_t>(*offset)) : ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        if (offset) *offset += written;
    }
    return {};
}

// Everything left to read from `fd` until its end (or its first error), retrying after
// interruptions.
inline std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace reelvane::platform
