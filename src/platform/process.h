#pragma once

#include <sys/types.h>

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

// A started child program. On Windows children start without a console window
// (CREATE_NO_WINDOW, 0x08000000); here each child leads its own process group so that
// the whole tree can be ended together.
class ChildProcess {
public:
    static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const ProcessOptions& options);
    // Ends the child's process group when it is still running and reaps it.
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
    int wait();
    bool running();
    // Sends SIGKILL to the child's process group.
    void kill();

private:
    ChildProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
    bool reap(int flags);

    pid_t pid_;
    int in_, out_, err_;
    std::optional<int> exit_code_;
};

// A program that outlives this one and is none of its children (see spawn_detached):
// while this handle lives it can tell whether the program has ended and with which
// status, and the last bytes the program wrote to its standard error up to then (when
// that was asked for as Stdio::Pipe). Dropping the handle only stops listening; the
// program is never ended here.
//
// Here a small watcher, a fork of this process that keeps none of its open files, is
// the program's parent: it reports the program's end and drains its standard error into
// a bounded tail. Once the handle (or this program) is gone it hands its place to a
// plain drain of that stream (cat), which stays until every writer has closed it, or
// simply ends when the stream is closed already (the program may close it and run on),
// so that the program and whatever it starts never write into a pipe without a reader
// and no copy of this program, with this program's streams, stays behind. The watcher belongs to the system's reaper,
// none of our process tree.
// Windows: CreateProcess with DETACHED_PROCESS, standard error on an anonymous pipe read
// by a thread, the process handle kept for its exit code.
class DetachedProcess {
public:
    // The tail kept of the program's standard error, in bytes.
    static constexpr std::size_t kErrorTailBytes = 2000;

    ~DetachedProcess();
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& program() const { return program_; }  // argv[0]
    // The program's exit code (128 + signal when it was killed) once it has ended;
    // nothing while it runs, or when its end can no longer be learnt. Never blocks.
    std::optional<int> exit_code();
    // The last kErrorTailBytes bytes of its standard error up to its end; empty until
    // exit_code() holds, and when the stream was not asked for.
    const std::string& error_tail() const { return error_tail_; }

private:
    friend std::expected<std::unique_ptr<DetachedProcess>, std::string> spawn_detached(const ProcessOptions&);
    DetachedProcess(pid_t pid, std::string program, int reports)
        : pid_(pid), program_(std::move(program)), reports_(reports) {}

    pid_t pid_;
    std::string program_;
    int reports_;  // the watcher's pipe; -1 once its last report is read
    std::string pending_;
    std::optional<int> exit_code_;
    std::string error_tail_;
};

// Starts a program that outlives this one and is none of its children: it runs in a
// session of its own (no terminal, no process group of ours), is collected by its
// watcher when it ends, and nothing here ends it. argv[0] must be a path; it is not
// looked up on PATH. Standard input and output may be Null or Inherit, standard error
// also Pipe (its tail is kept, see DetachedProcess). The handle, or the error that kept
// it from starting (a failure of the program's own after its start is its exit code).
// Windows: CreateProcess with DETACHED_PROCESS.
std::expected<std::unique_ptr<DetachedProcess>, std::string> spawn_detached(const ProcessOptions& options);

// Runs a program to its end with its output discarded; its exit code, or the error that
// kept it from starting or the time limit it ran over (it is then ended).
std::expected<int, std::string> run_to_end(const ProcessOptions& options, std::chrono::milliseconds limit);

// Ends every process whose executable has the given name (this platform's form, see
// native_image_name; ASCII case ignored, as on Windows), together with every process
// below it; every failure is ignored. How many processes of that name it ended (the
// processes below them not counted).
// The Windows form is: taskkill /F /IM <image> /T, started without a console window.
std::size_t kill_process_tree(std::string_view windows_image);

// Whether a process with that image name runs, case ignored as above; a process that
// has ended but is not yet collected by its parent does not count
// (Windows: tasklist /FI "IMAGENAME eq <image>").
bool is_process_running(std::string_view windows_image);

}  // namespace reelvane::platform
