#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.h"
#include "platform/exec_support_linux.h"
#include "platform/paths.h"

namespace reelvane::platform {

using exec_support::close_fd;
using exec_support::ExecArrays;
using exec_support::make_pipe;

namespace {

// The whole of a small /proc file; empty when it cannot be read (the process may have
// ended in the meantime).
std::string read_proc_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Whether a process, by the text of its /proc/<pid>/stat, has ended and only waits for
// its parent to collect it. Its main thread shows as a zombie as soon as it has ended
// itself, while the other threads may still run, or still be taking the process down
// and holding its open files (a listening socket among them): only when the main thread
// is the last one left has the process ended. Text that cannot be read counts as ended.
bool has_ended(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return true;
    // After ") " come the state and 16 more fields, then the number of threads.
    char state = 0;
    long threads = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld",
                    &state, &threads) != 2)
        return true;
    return state == 'Z' && threads <= 1;
}

// Every process: pid, parent pid, start time and the two names it may go by (the executable's file
// name, and the kernel's command name, which for a script is the script's own name).
struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    unsigned long long start_time;
    std::string exe_name;
    std::string comm;
    bool ended = false;  // waiting for its parent to collect it (see has_ended)
};

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessEntry process{static_cast<pid_t>(std::stol(name)), 0, 0, {}, {}};
        std::string text = read_proc_file((entry.path() / "stat").string());
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        auto open = text.find('(');
        process.comm = text.substr(open + 1, close - open - 1);
        // After ") " come the state and the parent pid, and 17 fields later the start time.
        char state = 0;
        std::sscanf(text.c_str() + close + 1,
                    " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                    &process.parent, &process.start_time);
        process.ended = has_ended(text);
        std::error_code link_ec;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
        if (!link_ec) {
            process.exe_name = exe.filename().string();
            // A replaced or deleted executable reads as "name (deleted)".
            if (process.exe_name.ends_with(" (deleted)")) process.exe_name.resize(process.exe_name.size() - 10);
        }
        out.push_back(std::move(process));
    }
    return out;
}

// Image names compare without regard to ASCII case, as Windows' taskkill and tasklist do.
bool matches(const ProcessEntry& process, const std::string& image) {
    return equals_nocase(process.exe_name, image) || equals_nocase(process.comm, std::string_view(image).substr(0, 15));
}

}  // namespace

// A child leads a process group of its own, so that kill() reaches what it started. On
// Windows it starts with CREATE_NO_WINDOW, so that it shows no console.
std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const ProcessOptions& options) {
    if (options.argv.empty() || options.argv.front().empty())
        return std::unexpected(std::string("no program to start"));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &all_signals);

    int parent_ends[3] = {-1, -1, -1};
    int child_ends[3] = {-1, -1, -1};
    const Stdio modes[3] = {options.in, options.out, options.err};
    std::string error;
    for (int stream = 0; stream < 3 && error.empty(); ++stream) {
        switch (modes[stream]) {
            case Stdio::Inherit: break;
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Pipe: {
                auto pipe = make_pipe();
                if (!pipe) {
                    error = pipe.error();
                    break;
                }
                parent_ends[stream] = stream == 0 ? pipe->write : pipe->read;
                child_ends[stream] = stream == 0 ? pipe->read : pipe->write;
                posix_spawn_file_actions_adddup2(&actions, child_ends[stream], stream);
                break;
            }
        }
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    const ExecArrays exec(options);

    pid_t pid = -1;
    if (error.empty()) {
        int rc = posix_spawnp(&pid, exec.argv[0], &actions, &attributes, exec.argv.data(), exec.envp.data());
        if (rc != 0) error = fmt::format("{}: {}", options.argv.front(), std::strerror(rc));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int& fd : child_ends) close_fd(fd);
    if (!error.empty()) {
        for (int& fd : parent_ends) close_fd(fd);
        return std::unexpected(error);
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, parent_ends[0], parent_ends[1], parent_ends[2]));
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill();
        wait();
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

bool ChildProcess::reap(int flags) {
    if (exit_code_) return true;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    if (rc < 0) {
        exit_code_ = -1;  // not our child any more (reaped elsewhere)
        return true;
    }
    return false;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!reap(WNOHANG)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return exit_code_;
}

int ChildProcess::wait() {
    reap(0);
    return *exit_code_;
}

bool ChildProcess::running() { return !reap(WNOHANG); }

void ChildProcess::kill() {
    if (exit_code_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

std::expected<int, std::string> run_to_end(const ProcessOptions& options, std::chrono::milliseconds limit) {
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(child.error());
    if (auto code = (*child)->wait_for(limit)) return *code;
    (*child)->kill();
    (*child)->wait();
    return std::unexpected(fmt::format("{} did not end within {} ms", options.argv.front(), limit.count()));
}

// Windows' form of this is taskkill /F /IM <image> /T, started without a console window.
std::vector<ProcessIdentity> kill_process_tree(std::string_view windows_image, KillWait wait) {
    const std::string image = native_image_name(windows_image);
    const pid_t self = ::getpid();
    auto processes = list_processes();
    std::set<pid_t> doomed;
    std::vector<ProcessIdentity> named;  // an ended process is not given
    for (const auto& process : processes) {
        if (process.pid == self || !matches(process, image)) continue;
        doomed.insert(process.pid);
        if (!process.ended) named.push_back({process.pid, process.start_time});
    }
    // Add descendants until nothing new turns up.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& process : processes)
            if (doomed.contains(process.parent) && process.pid != self && doomed.insert(process.pid).second)
                grew = true;
    }
    for (pid_t pid : doomed) ::kill(pid, SIGKILL);
    // Wait until they are gone, files and ports closed, so that a program started next can
    // take them. A large program's threads may take seconds to go on a busy machine; one
    // that does not go (stuck in the kernel) is left after the wait limit, or earlier once
    // the cut is passed.
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    for (;;) {
        bool any = false;
        for (pid_t pid : doomed)
            if (::kill(pid, 0) == 0 && !has_ended(read_proc_file(fmt::format("/proc/{}/stat", pid)))) any = true;
        const auto now = std::chrono::steady_clock::now();
        if (!any || now >= deadline || (wait.cut_at && now >= wait.cut_at->load())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return named;
}

bool is_process_running(std::string_view windows_image) {
    const std::string image = native_image_name(windows_image);
    const pid_t self = ::getpid();
    for (const auto& process : list_processes())
        if (process.pid != self && !process.ended && matches(process, image)) return true;
    return false;
}

}  // namespace reelvane::platform
