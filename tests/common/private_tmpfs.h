#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace reelvane::testing_support {

// A small tmpfs that only this test sees: a child process mounts it at `mount_point` in
// a mount namespace of its own (inside a user namespace of its own when the test is not
// root), and the test reaches it through the child's root, /proc/<pid>/root. Nothing is
// mounted in the test's own namespace, so nothing is left mounted when the test dies; the
// child ends with this object, or with the test.
class PrivateTmpfs {
public:
    // Why not, when the kernel refuses the namespaces or the mount.
    static std::expected<std::unique_ptr<PrivateTmpfs>, std::string> create(const std::filesystem::path& mount_point,
                                                                            std::size_t bytes);
    ~PrivateTmpfs();
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    // The mounted folder as this process reaches it.
    std::filesystem::path path() const;

    // Makes the mount read-only, or writable again; why not, on failure.
    std::expected<void, std::string> set_read_only(bool read_only);

private:
    PrivateTmpfs(pid_t child, int commands, int answers, std::filesystem::path mount_point)
        : child_(child), commands_(commands), answers_(answers), mount_point_(std::move(mount_point)) {}

    pid_t child_;
    int commands_;
    int answers_;
    std::filesystem::path mount_point_;
};

}  // namespace reelvane::testing_support
