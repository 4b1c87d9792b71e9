#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/process.h"

namespace reelvane::platform {

// A program that outlives this one and is none of its children (see spawn_detached):
// while this handle lives it can tell whether the program has ended and with which
// status, and the last bytes the program wrote to its standard error up to then (when
// that was asked for as Stdio::Pipe). Dropping the handle only stops listening; the
// program is never ended here.
//
// Here a small watcher, a fork of this process that keeps none of its open files, is
// the program's parent: it reports the program's end and drains its standard error into
// a bounded tail. It sleeps until the program writes, ends or the handle goes; only on a
// kernel that cannot tell a process's end through a file (before Linux 5.3) does it look
// at the program every 50 ms. Once the handle (or this program) is gone it hands its
// place to a drain of that stream, a small program of ours started from memory (named
// "stderr-drain"), which stays until every writer has closed the stream; or it simply
// ends when the stream is closed already (the program may close it and run on). So the
// program and whatever it starts never write into a pipe without a reader, and no copy
// of this program, with this program's memory and streams, stays behind; only where the
// system refuses to run the drain does the watcher drain the stream itself. The watcher
// belongs to the system's reaper, none of our process tree.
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
// Blocks until the program has started (its exec is done) or failed to.
// Windows: CreateProcess with DETACHED_PROCESS.
std::expected<std::unique_ptr<DetachedProcess>, std::string> spawn_detached(const ProcessOptions& options);

}  // namespace reelvane::platform
