#include "private_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace reelvane::testing_support {

namespace {

// What the child tells the parent after each step: the step that failed (0 for none) and
// its errno.
struct Answer {
    int failed_step = 0;
    int error = 0;
};

constexpr const char* kSteps[] = {"",        "unshare",           "setgroups",   "uid_map",
                                  "gid_map", "mount propagation", "mount tmpfs", "remount"};

bool write_text(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

bool read_whole(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void send(int fd, const Answer& answer) { (void)::write(fd, &answer, sizeof answer); }

constexpr unsigned long kMountFlags = MS_NOSUID | MS_NODEV;

// The child's side; only system calls from here on (the test may have threads).
[[noreturn]] void serve(int commands, int answers, const char* mount_point, const char* options,
                        const std::string& uid_map, const std::string& gid_map) {
    const auto fail = [&](int step) {
        send(answers, {step, errno});
        ::_exit(1);
    };
    // Root may make a mount namespace by itself; anyone else (or root in a container that
    // lacks the capability) needs a user namespace of its own around it.
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(1);
        if (!write_text("/proc/self/setgroups", "deny")) fail(2);
        if (!write_text("/proc/self/uid_map", uid_map)) fail(3);
        if (!write_text("/proc/self/gid_map", gid_map)) fail(4);
    }
    // Private, so that the mount never reaches the test's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(5);
    if (::mount("reelvane-test", mount_point, "tmpfs", kMountFlags, options) != 0) fail(6);
    send(answers, {});
    for (char command = 0; read_whole(commands, &command, 1);) {
        const unsigned long read_only = command == 'r' ? MS_RDONLY : 0;
        if (::mount(nullptr, mount_point, nullptr, MS_REMOUNT | MS_BIND | kMountFlags | read_only, nullptr) != 0)
            send(answers, {7, errno});
        else
            send(answers, {});
    }
    ::_exit(0);
}

std::string failure_text(const Answer& answer) {
    return std::string(kSteps[answer.failed_step]) + ": " + std::strerror(answer.error);
}

}  // namespace

std::expected<std::unique_ptr<PrivateTmpfs>, std::string> PrivateTmpfs::create(const std::filesystem::path& mount_point,
                                                                               std::size_t bytes) {
    int commands[2];
    int answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    // Everything the child needs is made before the fork.
    const std::string point = mount_point.string();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(commands[1]);
        ::close(answers[0]);
        serve(commands[0], answers[1], point.c_str(), options.c_str(), uid_map, gid_map);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    if (child < 0) {
        ::close(commands[1]);
        ::close(answers[0]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    std::unique_ptr<PrivateTmpfs> mounted(new PrivateTmpfs(child, commands[1], answers[0], mount_point));
    Answer answer;
    if (!read_whole(answers[0], &answer, sizeof answer)) return std::unexpected("the child ended before mounting");
    if (answer.failed_step != 0) return std::unexpected(failure_text(answer));
    return mounted;
}

PrivateTmpfs::~PrivateTmpfs() {
    // Without commands the child ends.
    ::close(commands_);
    ::close(answers_);
    ::waitpid(child_, nullptr, 0);
}

std::filesystem::path PrivateTmpfs::path() const {
    return std::filesystem::path("/proc") / std::to_string(child_) / "root" / mount_point_.relative_path();
}

std::expected<void, std::string> PrivateTmpfs::set_read_only(bool read_only) {
    const char command = read_only ? 'r' : 'w';
    if (::write(commands_, &command, 1) != 1) return std::unexpected(std::string("command: ") + std::strerror(errno));
    Answer answer;
    if (!read_whole(answers_, &answer, sizeof answer)) return std::unexpected("the child has ended");
    if (answer.failed_step != 0) return std::unexpected(failure_text(answer));
    return {};
}

}  // namespace reelvane::testing_support
