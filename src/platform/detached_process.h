#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/process.h"

namespace reelvane::platform {

// A program that outlives this one and is none of its children (see spawn_detached).
// While this handle lives it can tell whether the program has ended and with which
// status, and the last bytes the program wrote to its standard error up to then (when
// that was asked for as Stdio::Pipe). Dropping the handle only stops listening: the
// program is never ended here, never writes into a pipe without a reader, and no copy
// of this program stays behind for it.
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
    friend std::expected<std::unique_ptr<DetachedProcess>, std::string> spawn_detached(const ProcessOptions&,
                                                                                       const std::filesystem::path&);
    DetachedProcess(pid_t pid, std::string program, int reports)
        : pid_(pid), program_(std::move(program)), reports_(reports) {}

    pid_t pid_;
    std::string program_;
    int reports_;  // the watcher's pipe; -1 once its last report is read
    std::string pending_;
    std::optional<int> exit_code_;
    std::string error_tail_;
};

// The drain of a detached program's standard error that the build puts beside the
// desktop programs, found beside the running executable; empty when the system cannot
// tell where that is.
std::filesystem::path stderr_drain_beside_executable();

// Starts a program that outlives this one and is none of its children: it runs in a
// session of its own (no terminal, no process group of ours), holds no file of ours but
// the standard streams asked for, and is collected when it ends; nothing here ends it.
// This holds whatever this process's standard streams are (closed ones included) and
// whatever it made of SIGCHLD; its exit code is learnt all the same. argv[0] must be a
// path; it is not looked up on PATH. Standard input and output may be Null or Inherit,
// standard error also Pipe (its tail is kept, see DetachedProcess); Inherit passes on
// this process's stream, or /dev/null where this process has that stream closed.
// `stderr_drain` is the program that reads that stream once the handle is gone. The
// handle, or the error that kept the program from starting (a failure of the program's
// own after its start is its exit code). Blocks until the program has started (its exec
// is done) or failed to.
std::expected<std::unique_ptr<DetachedProcess>, std::string> spawn_detached(
    const ProcessOptions& options, const std::filesystem::path& stderr_drain = stderr_drain_beside_executable());

}  // namespace reelvane::platform
