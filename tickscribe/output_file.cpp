/*
 * Writes the analysis file to a path in one of two ways. followLinks walks a chain of symbolic
 * links by hand, up to 40 hops. writeOutputFile then checks the final target. An existing
 * non-regular file, such as a FIFO or a device, is opened and written in place. A regular or
 * missing file is written as a temporary file in the target's folder, synced, and renamed over the
 * target. Every failure comes back as a text message built from errno, so nothing here throws for
 * an I/O error.
 */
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

namespace fs = std::filesystem;

// After 40 links the chain counts as a loop and is reported as ELOOP, the way open reports one.
constexpr int kMaxLinkHops = 40;

std::string systemError(std::string_view what, const std::string& path) {
    // Reads errno when it is called, so it must come straight after the failing call, before close
    // or unlink can change errno.
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The path a chain of symbolic links leads to; the last one may name a file that does not
// exist yet.
std::expected<std::string, std::string> followLinks(const std::string& path) {
    fs::path current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info {};
        // A failed lstat, such as for a name that does not exist yet, also ends the walk, so a
        // link pointing at a missing file yields that file's name to create.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current.string();
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) return std::unexpected(fmt::format("readlink {}: {}", current.string(), error.message()));
        // A relative target is resolved against the link's own folder: /out/a.json pointing to
        // ../d/a.json gives /out/../d/a.json.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    // Sets errno by hand so systemError reports a loop under the name the caller passed in.
    errno = ELOOP;
    return std::unexpected(systemError("open", path));
}

std::expected<void, std::string> writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // write may take fewer bytes than offered, so the loop advances past what was written and
        // retries an interrupted call.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("write", path));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Opens an existing FIFO or device and writes into it.
std::expected<void, std::string> writeThrough(const std::string& path, std::string_view bytes) {
    // Has no O_CREAT, so it only opens something that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return std::unexpected(systemError("open", path));
    auto written = writeAll(fd, bytes, path);
    // A close error is reported only when the write succeeded; otherwise the write's own error is
    // kept.
    if (::close(fd) != 0 && written) return std::unexpected(systemError("close", path));
    return written;
}

// `path` names the place the file is shown under (for messages); `target` where it is written.
std::expected<void, std::string> replaceFile(const std::string& path, const std::string& target,
                                             std::string_view bytes) {
    // A short name, so any name the folder allows for the file still leaves room for it.
    const fs::path folder = fs::path(target).parent_path();
    // mkstemp replaces the XXXXXX in this buffer, so `temporary` holds the real name afterwards.
    // Using the same folder keeps the rename on one file system.
    std::string temporary = (folder / ".ts-XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return std::unexpected(systemError("create", path));

    auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
        // The message is built before close and unlink run, so it still carries the errno of the
        // failed step.
        std::string message = systemError(what, temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(message));
    };
    // mkstemp creates the file with mode 0600; 0644 makes the result readable by others.
    if (::fchmod(fd, 0644) != 0) return fail("chmod");
    if (auto written = writeAll(fd, bytes, temporary); !written) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return written;
    }
    // Syncing before the rename means the name never points at a file whose data is not yet on
    // disk.
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
        std::string message = systemError("close", temporary);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(message));
    }
    // The rename replaces the target in one step. On failure the temporary file is removed and the
    // old target stays as it was.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::string message = systemError("rename", path);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(message));
    }
    return {};
}

}  // namespace

bool namesSameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    // The non-throwing overload returns false on any error, for example when either path is
    // missing.
    return std::filesystem::equivalent(a, b, error) && !error;
}

std::expected<void, std::string> writeOutputFile(const std::string& path, std::string_view bytes) {
    const auto target = followLinks(path);
    if (!target) return std::unexpected(target.error());
    struct stat info {};
    // stat follows links; a missing file, or any stat failure, takes the replace route.
    if (::stat(target->c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return writeThrough(*target, bytes);
    return replaceFile(path, *target, bytes);
}

}  // namespace tickscribe
