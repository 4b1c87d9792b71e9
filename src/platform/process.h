#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelvane::platform {

// What a child's standard stream is connected to.
enum class Stdio { Inherit, Null, Pipe };

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up on PATH. Never a shell.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    // Added to (or replacing entries of) the parent's environment.
    std::map<std::string, std::string> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
};

// A started child program. It leads its own process group, so that what it starts is
// ended with it.
class ChildProcess {
public:
    static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessOptions& options);
    // Ends the child's process group when it is still running, and blocks until the child
    // is collected.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Pipe ends of the streams asked for as Stdio::Pipe; -1 otherwise. Owned by this object.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    void close_stdin();

    // Blocks up to `limit` for the child to end; its exit code (128 + signal when it was
    // killed), or nothing when it is still running.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Blocks until the child ends; its exit code as above.
    int wait();
    // Whether the child still runs. Never blocks.
    bool running();
    // Ends the child's process group at once (SIGKILL), without waiting for it.
    void kill();

private:
    ChildProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
    bool reap(int flags);

    pid_t pid_;
    int in_, out_, err_;
    std::optional<int> exit_code_;
};

// Runs a program to its end with its output discarded, blocking for `limit` at most; its
// exit code, or the error that kept it from starting or the time limit it ran over (it
// is then ended).
std::expected<int, std::string> run_to_end(const ProcessOptions& options, std::chrono::milliseconds limit);

// A process, told apart from any later one that is given the same pid: its pid and its
// start time (clock ticks since boot).
struct ProcessIdentity {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    auto operator<=>(const ProcessIdentity&) const = default;
};

// How long a kill waits for what it signalled to go: up to `limit`, and, when `cut_at` is
// given, never past the time it holds, which is read at every look (a time set while the
// kill waits, a cancel's, cuts the wait short).
inline constexpr std::chrono::milliseconds kKillWaitLimit{5'000};
struct KillWait {
    std::chrono::milliseconds limit = kKillWaitLimit;
    const std::atomic<std::chrono::steady_clock::time_point>* cut_at = nullptr;
};

// Ends every process whose executable has the given name (this platform's form, see
// native_image_name; ASCII case ignored), together with every process below it; every
// failure is ignored. Gives the processes of that name it signalled that had not ended
// yet (the processes below them not included); a process still dying from an earlier
// kill is signalled and given again. Blocks until every one of them has ended, or as
// long as `wait` allows for one that does not end; with a limit of zero it returns once
// they are signalled.
std::vector<ProcessIdentity> kill_process_tree(std::string_view windows_image, KillWait wait = {});

// Whether a process with that image name runs, case ignored as above; a process that
// has ended but is not yet collected by its parent does not count. Never blocks.
bool is_process_running(std::string_view windows_image);

}  // namespace reelvane::platform
