#include "common/file_replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace reelvane {

namespace {

constexpr int kMaxLinkHops = 40;

bool write_whole(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    return ok;
}

FileReadFailure failure_of(int error) {
    return error == ENOENT || error == ENOTDIR ? FileReadFailure::Missing : FileReadFailure::Unreadable;
}

// Why `target` (links already followed) may not be replaced, or nothing.
std::optional<std::string> unreplaceable(const std::filesystem::path& target) {
    struct stat status;
    if (::lstat(target.c_str(), &status) != 0)
        return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return std::string(describe(FileReadFailure::NotRegular));
    return std::nullopt;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes `bytes` to a new temporary file beside `path`, named after it and unique in this
// process. Its path, or nothing when it could not be written whole (then no temporary is
// left behind).
std::optional<std::filesystem::path> write_temporary_beside(const std::filesystem::path& path, std::string_view bytes,
                                                            mode_t mode) {
    static std::atomic<unsigned> counter{0};
    auto temporary = path;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
    if (write_whole(temporary, bytes, mode)) return temporary;
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::nullopt;
}

}  // namespace

std::expected<std::string, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
    // Checked before opening, so that a device is not even opened, and again on the
    // descriptor, in case the name was swapped between the two.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(failure_of(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(FileReadFailure::NotRegular);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(failure_of(errno));
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(FileReadFailure::Unreadable);
    if (!S_ISREG(status.st_mode)) return std::unexpected(FileReadFailure::NotRegular);

    // Up to one byte past the cap, which tells an oversized file without the rest of it.
    std::string text;
    char chunk[64 * 1024];
    while (text.size() <= max_bytes) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(FileReadFailure::Unreadable);
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return std::unexpected(FileReadFailure::TooLarge);
}

std::string_view describe(FileReadFailure failure) {
    switch (failure) {
        case FileReadFailure::Missing: return "no existe";
        case FileReadFailure::NotRegular: return "no es un archivo regular";
        case FileReadFailure::TooLarge: return "es demasiado grande";
        case FileReadFailure::Unreadable: return "no se puede leer";
    }
    return "no se puede leer";
}

std::filesystem::path follow_links(std::filesystem::path path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec)) return path;
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec) return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    // A chain too long to follow ends at a link, which is refused like any other non-file.
    const auto target = follow_links(path);
    if (auto reason = unreplaceable(target)) return std::unexpected(std::move(*reason));
    auto temporary = write_temporary_beside(target, bytes, mode);
    if (!temporary) return std::unexpected("no se pudo escribir el archivo temporal");
    // Checked again just before the rename: the write may have taken a while.
    std::error_code ec;
    if (auto reason = unreplaceable(target)) {
        std::filesystem::remove(*temporary, ec);
        return std::unexpected(std::move(*reason));
    }
    std::filesystem::rename(*temporary, target, ec);
    if (!ec) return {};
    const std::string reason = ec.message();
    std::filesystem::remove(*temporary, ec);
    return std::unexpected(reason);
}

}  // namespace reelvane
