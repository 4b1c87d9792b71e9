// A caller of spawn_detached in a state that a test cannot put its own process in: started
// with its standard streams closed or on files of the test's, or (with --without-cat, as
// root) in a mount namespace of its own where /bin/cat reads as /dev/null, as on a system
// that has none.
//
//   platform_detached_caller [--without-cat] [--inherit] REPORT_FD CONTROL_FD DRAIN PROGRAM [ARGUMENT...]
//
// Starts PROGRAM with standard error as a pipe drained by DRAIN once the handle is gone,
// and standard input and output Inherit with --inherit, else Null. Writes "pid N\n" to
// REPORT_FD, keeps the handle until CONTROL_FD reaches its end, then drops it and ends.
// A failure is written as "error TEXT\n", a namespace the system refuses as "skip TEXT\n".

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/detached_process.h"
#include "platform/unique_fd.h"

namespace {

using reelvane::platform::ProcessOptions;
using reelvane::platform::Stdio;

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)reelvane::platform::write_all(fd, text.data(), text.size());
}

// Why /bin/cat could not be hidden ("skip …" when the system permits no mount namespace
// here); empty once it is.
std::string hide_cat() {
    char cat[PATH_MAX];
    if (::realpath("/bin/cat", cat) == nullptr) return "skip this system has no /bin/cat to hide";
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string(errno == EPERM ? "skip " : "error ") + "unshare: " + std::strerror(errno);
    // Private, so that the mount never reaches the namespace of the test.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("error mount propagation: ") + std::strerror(errno);
    if (::mount("/dev/null", cat, nullptr, MS_BIND, nullptr) != 0)
        return std::string("error bind mount over ") + cat + ": " + std::strerror(errno);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    bool without_cat = false, inherit = false;
    int at = 1;
    for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
        if (std::string_view(argv[at]) == "--without-cat")
            without_cat = true;
        else if (std::string_view(argv[at]) == "--inherit")
            inherit = true;
        else
            return 2;
    }
    if (argc - at < 4) return 2;
    const int report_fd = std::stoi(argv[at]);
    const int control_fd = std::stoi(argv[at + 1]);
    if (without_cat) {
        if (const std::string failure = hide_cat(); !failure.empty()) {
            report(report_fd, failure);
            return 1;
        }
    }
    const Stdio in_out = inherit ? Stdio::Inherit : Stdio::Null;
    auto program = reelvane::platform::spawn_detached(
        ProcessOptions{.argv = {argv + at + 3, argv + argc}, .in = in_out, .out = in_out, .err = Stdio::Pipe},
        argv[at + 2]);
    if (!program) {
        report(report_fd, "error " + program.error());
        return 1;
    }
    report(report_fd, "pid " + std::to_string((*program)->pid()));
    (void)reelvane::platform::read_all(control_fd);
    program->reset();
    return 0;
}
