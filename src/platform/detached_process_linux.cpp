#include "platform/detached_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/executable_path.h"
#include "platform/exec_support_linux.h"

// How a detached program is started and watched: a first fork makes a session of its
// own and forks the watcher, then ends, so that the watcher and the program below it
// belong to the system's reaper, none of our process tree. The watcher, a fork of this
// process that keeps none of its open files but the report pipe (its standard streams are
// /dev/null, whatever this process's are), is the program's parent:
// it reports the program's start and end to the handle and keeps a bounded tail of its
// standard error. It sleeps in one poll until the program writes, ends or the handle
// goes; only on a kernel that cannot tell a process's end through a file (before Linux
// 5.3) does it look at the program every 50 ms. Once the handle (or this program) is
// gone, the watcher ends, or execs a drain of the still open stream in its place (see
// replace_watcher_with_drain).

namespace reelvane::platform {

using exec_support::close_fd;
using exec_support::ExecArrays;
using exec_support::make_pipe;

namespace {

// What the processes forked by spawn_detached tell the parent through their pipe: one
// start report (from the first fork when it cannot fork the watcher, else from the
// watcher), then the watcher's end report followed by the tail of the program's
// standard error.
struct DetachReport {
    enum Kind : int { Started, ForkFailed, ExecFailed, Ended } kind;
    int value;                // the program's pid, errno, or its exit code
    std::uint32_t tail_size;  // Ended: the bytes of standard error that follow
};

// The async-signal-safe helpers below are called between fork and exec, or in the
// watcher, which execs nothing but a drain: in a program with threads nothing else is
// allowed there.

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void send_report(int fd, DetachReport::Kind kind, int value) {
    const DetachReport report{kind, value, 0};
    write_all(fd, reinterpret_cast<const char*>(&report), sizeof report);
}

// The last bytes of a stream in a fixed buffer: nothing is allocated after the fork.
struct StreamTail {
    char bytes[DetachedProcess::kErrorTailBytes];
    std::size_t size = 0;

    void append(const char* data, std::size_t n) {
        if (n >= sizeof bytes) {
            std::memcpy(bytes, data + n - sizeof bytes, sizeof bytes);
            size = sizeof bytes;
            return;
        }
        if (size + n > sizeof bytes) {
            const std::size_t drop = size + n - sizeof bytes;
            std::memmove(bytes, bytes + drop, size - drop);
            size -= drop;
        }
        std::memcpy(bytes + size, data, n);
        size += n;
    }
};

// Reads what the stream holds now into `tail` (when given); false once it has reached
// its end (every writer closed it) or failed.
bool drain(int fd, StreamTail* tail) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            if (tail) tail->append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// The program's side of the fork: signals, standard streams and folder, then exec.
// `streams` holds the file to put on each standard stream, or -1 to keep the watcher's
// /dev/null there. On a failure its errno goes up `exec_status`.
[[noreturn]] void exec_program(const ExecArrays& exec, const char* cwd, const int (&streams)[3], int exec_status) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &default_action, nullptr);
    int error = 0;
    for (int stream = 0; stream < 3 && error == 0; ++stream)
        if (streams[stream] >= 0 && ::dup2(streams[stream], stream) < 0) error = errno;
    if (error == 0 && *cwd != '\0' && ::chdir(cwd) != 0) error = errno;
    if (error == 0) {
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        error = errno;
    }
    write_all(exec_status, reinterpret_cast<const char*>(&error), sizeof error);
    ::_exit(127);
}

// Once nobody listens, the watcher has nothing left to report: it ends, or, while the
// program's standard error is still open, execs a drain of that stream in its place
// (`stderr_drain`, else the system's cat), which holds nothing of this program's but
// that pipe and /dev/null. So no copy of this program's memory stays for as long as the
// program runs; only where neither drain can run does the watcher read the stream
// itself, with none of this program's files left. Either way the children it passes on,
// the program among them, are collected as they end: SIGCHLD ignored stays ignored
// across the exec.
[[noreturn]] void replace_watcher_with_drain(int error_out, const char* stderr_drain) {
    if (error_out < 0) ::_exit(0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, nullptr);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const int flags = ::fcntl(error_out, F_GETFL);
    if (flags >= 0) ::fcntl(error_out, F_SETFL, flags & ~O_NONBLOCK);
    // Standard output and error are the watcher's /dev/null already. The other files still
    // open here (the report pipe, the program's pidfd) are closed on exec.
    if (::dup2(error_out, 0) == 0) {
        char* const envp[] = {nullptr};
        char drain_name[] = "stderr-drain", cat_name[] = "cat";
        char* const drain_argv[] = {drain_name, nullptr};
        char* const cat_argv[] = {cat_name, nullptr};
        ::execve(stderr_drain, drain_argv, envp);
        ::execve("/bin/cat", cat_argv, envp);
        ::close_range(3, ~0U, 0);
        error_out = 0;
    }
    char sink[4096];
    for (ssize_t n; (n = ::read(error_out, sink, sizeof sink)) != 0;)
        if (n < 0 && errno != EINTR) break;
    ::_exit(0);
}

// Where the watcher keeps the files it holds on to: the report pipe, and until the
// program has started, the caller's standard streams that the program inherits (from
// kInheritedStreams on, by the stream's number).
constexpr int kReports = 3;
constexpr int kInheritedStreams = 4;

// The watcher: starts the program, sends the start report, then watches the program's
// end and drains its standard error until every writer has closed it. It sleeps in one
// poll on the program's end, its standard error and the report pipe. `report_reader` is
// the parent's end of the report pipe, which this process must not keep.
[[noreturn]] void run_watcher(int report_fd, int report_reader, const char* stderr_drain, const ExecArrays& exec,
                              const char* cwd, const Stdio (&modes)[3], StreamTail& tail) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);  // a dropped handle is no reason to end
    // Whatever the caller made of SIGCHLD, the program stays a zombie for waitpid to
    // collect.
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);

    // A standard stream that the caller had closed may now hold an end of the report
    // pipe: that is no stream of the caller's to pass on.
    bool inherited[3];
    for (int stream = 0; stream < 3; ++stream)
        inherited[stream] = modes[stream] == Stdio::Inherit && stream != report_fd && stream != report_reader &&
                            ::fcntl(stream, F_GETFD) >= 0;
    // Keep the report pipe as fd 3 and the streams to pass on above it (dup3 onto these
    // low numbers works at the open-files limit too), then close everything else: none of
    // the parent's other files stay open here, and the program gets none of them.
    if (report_fd == kReports)
        ::fcntl(kReports, F_SETFD, FD_CLOEXEC);
    else
        ::dup3(report_fd, kReports, O_CLOEXEC);
    for (int stream = 0; stream < 3; ++stream) {
        const int kept = kInheritedStreams + stream;
        if (inherited[stream]) inherited[stream] = ::dup3(stream, kept, O_CLOEXEC) == kept;
        if (!inherited[stream]) ::close(kept);
    }
    constexpr int first_closed = kInheritedStreams + 3;
    if (::close_range(first_closed, ~0U, 0) != 0)
        for (int fd = first_closed; fd < 65536; ++fd) ::close(fd);
    // The watcher's own standard streams are /dev/null: it holds none of the caller's, and
    // no pipe made from here on lands on them.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        send_report(kReports, DetachReport::ExecFailed, errno);
        ::_exit(127);
    }
    for (int stream = 0; stream < 3; ++stream)
        if (stream != null) ::dup2(null, stream);
    if (null > 2) ::close(null);

    int error_pipe[2] = {-1, -1};
    int exec_status[2] = {-1, -1};
    if ((modes[2] == Stdio::Pipe && ::pipe2(error_pipe, O_CLOEXEC) != 0) || ::pipe2(exec_status, O_CLOEXEC) != 0) {
        send_report(kReports, DetachReport::ExecFailed, errno);
        ::_exit(127);
    }
    int streams[3];
    for (int stream = 0; stream < 3; ++stream) streams[stream] = inherited[stream] ? kInheritedStreams + stream : -1;
    if (modes[2] == Stdio::Pipe) streams[2] = error_pipe[1];
    const pid_t program = ::fork();
    if (program < 0) {
        send_report(kReports, DetachReport::ForkFailed, errno);
        ::_exit(127);
    }
    if (program == 0) exec_program(exec, cwd, streams, exec_status[1]);
    ::close(exec_status[1]);
    if (error_pipe[1] >= 0) ::close(error_pipe[1]);
    for (int stream = 0; stream < 3; ++stream)
        if (inherited[stream]) ::close(kInheritedStreams + stream);

    // The status pipe reaches its end at the exec; an errno before it is the failure.
    int exec_error = 0;
    ssize_t n;
    do {
        n = ::read(exec_status[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(exec_status[0]);
    int status = 0;
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        send_report(kReports, DetachReport::ExecFailed, exec_error);
        ::_exit(127);
    }
    // Readable once the program has ended. Without it (a kernel before Linux 5.3) the
    // program is looked at every 50 ms instead.
    const int program_end = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    send_report(kReports, DetachReport::Started, program);

    const int error_out = error_pipe[0];
    if (error_out >= 0) ::fcntl(error_out, F_SETFL, O_NONBLOCK);
    bool ended = false, open = error_out >= 0;
    while (!ended || open) {
        // The report pipe's reader goes with the handle (or with this program). Never a
        // blocking wait for the program: it may close its standard error and run on, and
        // the report pipe must still be watched meanwhile.
        pollfd watched[3] = {
            {open ? error_out : -1, POLLIN, 0}, {kReports, 0, 0}, {ended ? -1 : program_end, POLLIN, 0}};
        const int ready = ::poll(watched, 3, ended || program_end >= 0 ? -1 : 50);
        if (ready < 0) continue;
        if (watched[1].revents != 0) replace_watcher_with_drain(open ? error_out : -1, stderr_drain);
        if (watched[0].revents != 0) open = drain(error_out, ended ? nullptr : &tail);
        if (ended || (program_end >= 0 && watched[2].revents == 0)) continue;
        const pid_t rc = ::waitpid(program, &status, WNOHANG);
        if (rc == program || (rc < 0 && errno != EINTR)) {
            ended = true;
            // Everything the program wrote before its end is in the pipe by now.
            if (open) open = drain(error_out, &tail);
            const int code = rc != program ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            char message[sizeof(DetachReport) + sizeof tail.bytes];
            const DetachReport report{DetachReport::Ended, code, static_cast<std::uint32_t>(tail.size)};
            std::memcpy(message, &report, sizeof report);
            std::memcpy(message + sizeof report, tail.bytes, tail.size);
            write_all(kReports, message, sizeof report + tail.size);  // within PIPE_BUF: one piece
        }
    }
    ::_exit(0);
}

}  // namespace

DetachedProcess::~DetachedProcess() { close_fd(reports_); }

std::optional<int> DetachedProcess::exit_code() {
    if (exit_code_ || reports_ < 0) return exit_code_;
    char buffer[4096];
    bool at_end = false;
    for (;;) {
        const ssize_t n = ::read(reports_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        at_end = n == 0 || errno != EAGAIN;
        break;
    }
    DetachReport report{};
    if (pending_.size() >= sizeof report) {
        std::memcpy(&report, pending_.data(), sizeof report);
        if (report.kind == DetachReport::Ended && pending_.size() >= sizeof report + report.tail_size) {
            if (report.value >= 0) exit_code_ = report.value;
            error_tail_ = pending_.substr(sizeof report, report.tail_size);
            at_end = true;
        }
    }
    // The last report is in, or the watcher ended without one (it was killed).
    if (at_end) {
        close_fd(reports_);
        pending_.clear();
    }
    return exit_code_;
}

std::filesystem::path stderr_drain_beside_executable() {
    // The name of the build's target (src/platform/CMakeLists.txt).
    auto folder = executable_dir();
    return folder ? *folder / "stderr-drain" : std::filesystem::path();
}

std::expected<std::unique_ptr<DetachedProcess>, std::string> spawn_detached(const ProcessOptions& options,
                                                                            const std::filesystem::path& stderr_drain) {
    if (options.argv.empty() || options.argv.front().find('/') == std::string::npos)
        return std::unexpected(std::string("no program path to start"));
    const Stdio modes[3] = {options.in, options.out, options.err};
    if (modes[0] == Stdio::Pipe || modes[1] == Stdio::Pipe)
        return std::unexpected(std::string("a detached program gets no pipes but its standard error"));

    // Everything the forked processes use is made before the fork.
    const ExecArrays exec(options);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const std::string drain = stderr_drain.string();
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    StreamTail tail;

    const pid_t first = ::fork();
    if (first < 0) {
        const int error = errno;
        ::close(pipe->read);
        ::close(pipe->write);
        return std::unexpected(fmt::format("{}: {}", options.argv.front(), std::strerror(error)));
    }
    if (first == 0) {
        // A new session, then a second fork: once this process ends, the watcher and the
        // program below it belong to the system's reaper, and the program is the
        // session's member, not its leader.
        ::setsid();
        const pid_t watcher = ::fork();
        if (watcher < 0) send_report(pipe->write, DetachReport::ForkFailed, errno);
        if (watcher != 0) ::_exit(0);
        run_watcher(pipe->write, pipe->read, drain.c_str(), exec, cwd.c_str(), modes, tail);
    }

    ::close(pipe->write);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // The start report; the pipe's end without one means the forks failed unseen.
    DetachReport report{DetachReport::ForkFailed, ECHILD, 0};
    std::size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n = ::read(pipe->read, reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof report || report.kind != DetachReport::Started) {
        ::close(pipe->read);
        const int error = got < sizeof report ? ECHILD : report.value;
        return std::unexpected(fmt::format("{}: {}", options.argv.front(), std::strerror(error)));
    }
    ::fcntl(pipe->read, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<DetachedProcess>(new DetachedProcess(report.value, options.argv.front(), pipe->read));
}

}  // namespace reelvane::platform
