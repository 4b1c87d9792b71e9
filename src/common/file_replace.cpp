#include "common/file_replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

namespace reelvane {

namespace {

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

}  // namespace

std::optional<std::filesystem::path> write_temporary_beside(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    auto temporary = path;
    temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
    if (write_whole(temporary, bytes, mode)) return temporary;
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::nullopt;
}

bool replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    auto temporary = write_temporary_beside(path, bytes, mode);
    if (!temporary) return false;
    std::error_code ec;
    std::filesystem::rename(*temporary, path, ec);
    if (!ec) return true;
    std::filesystem::remove(*temporary, ec);
    return false;
}

}  // namespace reelvane
