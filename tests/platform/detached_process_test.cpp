#include "platform/detached_process.h"
#include "eventually.h"
#include "platform/unique_fd.h"
#include "proc_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using namespace reelvane::platform;
using reelvane::testing_support::eventually;
using reelvane::testing_support::proc_stat;
using reelvane::testing_support::ProcStat;
using namespace std::chrono_literals;

namespace {

// The kernel's name of a process; empty once it is gone.
std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The program's executable as /proc gives it; empty once it is gone.
fs::path executable_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// What each open file of a process is, by number (a path, or "pipe:[inode]").
std::map<int, std::string> open_files(pid_t pid) {
    std::map<int, std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        files[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec).string();
    return files;
}

// How often a process has been switched out so far, of its own accord or not. A process
// blocked in one wait is never switched, however busy the machine.
long context_switches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

TEST(DetachedProcess, IsNoChildOfOursAndRunsInASessionOfItsOwn) {
    auto sleeper = spawn_detached({.argv = {"/bin/sleep", "30"}});
    ASSERT_TRUE(sleeper) << sleeper.error();
    const pid_t pid = (*sleeper)->pid();
    const ProcStat stat = proc_stat(pid);
    EXPECT_NE(stat.parent, ::getpid());
    EXPECT_NE(stat.session, ::getsid(0));
    EXPECT_NE(stat.group, ::getpgrp());
    EXPECT_FALSE((*sleeper)->exit_code()) << "still running";
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return (*sleeper)->exit_code() == 128 + SIGKILL; }));

    const fs::path dir = fs::temp_directory_path() / ("detached_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto writer = spawn_detached({.argv = {"/bin/sh", "-c", "echo \"$RV_TEST $(pwd)\" > out.tmp && mv out.tmp out"},
                                  .cwd = dir,
                                  .env = {{"RV_TEST", "x"}}});
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_TRUE(eventually([&] { return (*writer)->exit_code() == 0; }));
    std::ifstream out(dir / "out");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "x " + fs::canonical(dir).string());
    fs::remove_all(dir);
}

TEST(DetachedProcess, TellsItsExitCodeAndTheTailOfItsErrorOutput) {
    struct Case {
        std::string script;
        int code;
        std::string tail;
    };
    const std::string long_text(3 * DetachedProcess::kErrorTailBytes, 'x');
    const fs::path pid_file = fs::temp_directory_path() / ("detached_child_" + std::to_string(::getpid()));
    pid_t child = 0;
    for (const Case& c :
         std::vector<Case>{{"echo 'broken install' >&2; echo ignored; exit 3", 3, "broken install\n"},
                           {"printf '" + long_text + "END' >&2; exit 1", 1,
                            long_text.substr(0, DetachedProcess::kErrorTailBytes - 3) + "END"},
                           {"exit 0", 0, ""},
                           // Error output a child of the program keeps open does not hold back its end
                           // (the child is ended below by the pid it leaves).
                           {"echo gone >&2; sleep 30 & echo $! > " + pid_file.string() + "; exit 2", 2, "gone\n"}}) {
        SCOPED_TRACE(c.script);
        auto program = spawn_detached({.argv = {"/bin/sh", "-c", c.script}, .err = Stdio::Pipe});
        ASSERT_TRUE(program) << program.error();
        EXPECT_TRUE(eventually([&] { return (*program)->exit_code().has_value(); }));
        EXPECT_EQ((*program)->exit_code(), c.code);
        EXPECT_EQ((*program)->error_tail(), c.tail);
    }
    std::ifstream(pid_file) >> child;
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    fs::remove(pid_file);
    // Without the stream asked for there is no tail.
    auto quiet = spawn_detached({.argv = {"/bin/sh", "-c", "echo lost >&2; exit 4"}});
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(eventually([&] { return (*quiet)->exit_code() == 4; }));
    EXPECT_EQ((*quiet)->error_tail(), "");
}

TEST(DetachedProcess, TheWatcherOfAQuietProgramSleepsUntilSomethingHappens) {
    if (const UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))); self.get() < 0)
        GTEST_SKIP() << "this kernel tells no process's end through a file, so the watcher looks every 50 ms";
    // With the program's standard error to watch, and without.
    std::vector<std::unique_ptr<DetachedProcess>> programs;
    std::vector<pid_t> watchers;
    for (const Stdio err : {Stdio::Pipe, Stdio::Null}) {
        auto program = spawn_detached({.argv = {"/bin/sleep", "60"}, .err = err});
        ASSERT_TRUE(program) << program.error();
        watchers.push_back(proc_stat((*program)->pid()).parent);
        programs.push_back(std::move(*program));
    }
    // Once its start report is sent, the watcher has one place to sleep in: its wait for
    // the program's end, its errors and the handle's going.
    for (const pid_t watcher : watchers) ASSERT_TRUE(eventually([&] { return proc_stat(watcher).state == 'S'; }));
    std::vector<long> before;
    for (const pid_t watcher : watchers) before.push_back(context_switches(watcher));
    std::this_thread::sleep_for(1500ms);  // while the program neither writes nor ends
    for (std::size_t i = 0; i < programs.size(); ++i) {
        EXPECT_EQ(context_switches(watchers[i]), before[i]) << "the watcher woke up";
        EXPECT_FALSE(programs[i]->exit_code()) << "still running";
        ::kill(programs[i]->pid(), SIGKILL);
        EXPECT_TRUE(eventually([&] { return programs[i]->exit_code() == 128 + SIGKILL; }));
    }
}

constexpr const char* kDropCase = "DetachedProcess.ADroppedHandleLeavesTheProgramWritingItsErrorsAndRunning";

TEST(DetachedProcess, ADroppedHandleLeavesTheProgramWritingItsErrorsAndRunning) {
    const fs::path dir = fs::temp_directory_path() / ("detached_drop_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // After the handle is gone it writes more to standard error than a pipe holds: a pipe
    // without a reader would end it with SIGPIPE, one that nobody reads would hold it up.
    auto program = spawn_detached(
        {.argv = {"/bin/sh", "-c",
                  "while [ ! -e go ]; do sleep 0.01; done; head -c 1048576 /dev/zero >&2; echo alive > out"},
         .cwd = dir,
         .err = Stdio::Pipe},
        STDERR_DRAIN);
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = (*program)->pid();
    program->reset();
    // With nobody to report to, the watcher gives its place as the program's parent to the
    // drain of its errors, which is no copy of this process.
    pid_t drain = 0;
    EXPECT_TRUE(eventually([&] {
        drain = proc_stat(pid).parent;
        return command_name(drain) == "stderr-drain";
    }));
    EXPECT_NE(executable_of(drain), executable_of(::getpid()));
    std::ofstream(dir / "go") << "";
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "out"); }));
    // The drain ends with the stream's last writer.
    EXPECT_TRUE(eventually([&] { return proc_stat(drain).state == 0 || proc_stat(drain).state == 'Z'; }));
    fs::remove_all(dir);
}

// The case above again, run by a fork of this test binary in a mount namespace of its own
// where /bin/cat reads as /dev/null, as on a system that has none. Nothing is mounted in
// this process's own namespace.
TEST(DetachedProcess, ADroppedHandleNeedsNoCatProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "hiding /bin/cat takes a mount namespace, which only root may make";
    std::error_code ec;
    const std::string cat = fs::canonical("/bin/cat", ec).string();
    if (ec) GTEST_SKIP() << "this system has no /bin/cat to hide, so the case above shows it already";
    std::string self = executable_of(::getpid()).string();
    std::string filter = std::string("--gtest_filter=") + kDropCase;
    char* const argv[] = {self.data(), filter.data(), nullptr};
    int output[2], setup[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(setup, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here to the exec; the step that failed and its errno go
        // up `setup`, which reaches its end at the exec.
        int step = 0;
        if (::unshare(CLONE_NEWNS) != 0)
            step = 1;
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            step = 2;
        else if (::mount("/dev/null", cat.c_str(), nullptr, MS_BIND, nullptr) != 0)
            step = 3;
        else if (::dup2(output[1], STDOUT_FILENO) < 0 || ::dup2(output[1], STDERR_FILENO) < 0)
            step = 4;
        else if (::execv(self.c_str(), argv) != 0)
            step = 5;
        const int failure[2] = {step, errno};
        (void)::write(setup[1], failure, sizeof failure);
        ::_exit(127);
    }
    ::close(output[1]);
    ::close(setup[1]);
    UniqueFd output_reader(output[0]), setup_reader(setup[0]);
    ASSERT_GT(child, 0);
    const std::string text = read_all(output_reader.get());
    const std::string failure = read_all(setup_reader.get());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (failure.size() == 2 * sizeof(int)) {
        int step_and_error[2];
        std::memcpy(step_and_error, failure.data(), sizeof step_and_error);
        const std::string steps[] = {"", "unshare", "mount propagation", "bind mount over " + cat, "dup2", "exec"};
        if (step_and_error[0] == 1 && step_and_error[1] == EPERM)
            GTEST_SKIP() << "this system permits no mount namespace here";
        FAIL() << steps[step_and_error[0]] << ": " << std::strerror(step_and_error[1]);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

// Once the handle is gone the program's errors go to a drain that is no copy of this
// process: the build's drain, or, where that cannot run, the system's. Neither the
// program nor the drain holds a file of ours, and the drain collects the program when
// it ends while a child of the program still writes to the stream.
TEST(DetachedProcess, ADroppedHandleLeavesNoCopyOfUsAndNoFileOfOursAndItsProgramIsCollected) {
    const fs::path dir = fs::temp_directory_path() / ("detached_drain_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path plain = dir / "plain";
    std::ofstream(plain) << "not a program";
    // Files of ours that an exec would pass on: none is closed on exec.
    const UniqueFd ours(::open(plain.c_str(), O_RDONLY));
    ASSERT_GE(ours.get(), 0);
    const UniqueFd ours_above(::fcntl(ours.get(), F_DUPFD, 4));
    ASSERT_GE(ours_above.get(), 4);
    const fs::path self = executable_of(::getpid());
    struct Case {
        const char* name;
        fs::path drain;
    };
    for (const Case& c : {Case{"the build's drain", STDERR_DRAIN}, Case{"a missing drain", dir / "missing"},
                          Case{"a drain that is no program", plain}, Case{"a drain that is a folder", dir},
                          Case{"no drain named", fs::path()}}) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "child");
        fs::remove(dir / "go");
        // The program ends once told to, while the child it started keeps its errors open.
        auto program = spawn_detached({.argv = {"/bin/sh", "-c",
                                                "sleep 60 & echo $! > child.tmp && mv child.tmp child; "
                                                "while [ ! -e go ]; do sleep 0.01; done; echo done >&2"},
                                       .cwd = dir,
                                       .err = Stdio::Pipe},
                                      c.drain);
        ASSERT_TRUE(program) << program.error();
        const pid_t pid = (*program)->pid();
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "child"); }));
        pid_t child = 0;
        std::ifstream(dir / "child") >> child;
        ASSERT_GT(child, 0);
        const pid_t drain = proc_stat(pid).parent;
        program->reset();
        EXPECT_TRUE(eventually([&] { return executable_of(drain) != self; })) << "a copy of this process stays";
        if (c.drain == STDERR_DRAIN) {
            EXPECT_EQ(executable_of(drain), fs::canonical(STDERR_DRAIN));
        }

        const std::map<int, std::string> program_files = open_files(pid);
        ASSERT_EQ(program_files.size(), 3U) << "the program holds a file of ours";
        EXPECT_EQ(program_files.at(0), "/dev/null");
        EXPECT_EQ(program_files.at(1), "/dev/null");
        EXPECT_EQ(program_files.at(2).rfind("pipe:", 0), 0U) << program_files.at(2);
        // Once the drain has loaded its libraries, it holds the stream and /dev/null alone.
        const std::map<int, std::string> drain_files{{0, program_files.at(2)}, {1, "/dev/null"}, {2, "/dev/null"}};
        EXPECT_TRUE(eventually([&] { return open_files(drain) == drain_files; }))
            << open_files(drain).size() << " files open in the drain";

        std::ofstream(dir / "go") << "";
        EXPECT_TRUE(eventually([&] { return proc_stat(pid).state == 0; })) << "the ended program is left a zombie";
        const char drain_state = proc_stat(drain).state;
        EXPECT_TRUE(drain_state != 0 && drain_state != 'Z') << "the drain reads on while the program's child writes";
        // The child was started by this test's program; the drain ends with it.
        ::kill(child, SIGKILL);
        EXPECT_TRUE(eventually([&] { return proc_stat(drain).state == 0 || proc_stat(drain).state == 'Z'; }));
    }
    fs::remove_all(dir);
}

// A program that closes its standard error and runs on, as a Steam command may. Its end
// is still seen while the handle lives; once the handle is dropped, the watcher (a copy of
// this process, holding this process's standard output and error as it found them) goes,
// so that a pipe on this process's output reaches its end as in "reelvane | cat".
TEST(DetachedProcess, AProgramThatClosesItsErrorOutputAndRunsOnIsWatchedAndLetGo) {
    const std::string script = "echo client >&2; exec 2>/dev/null; exec /bin/sleep 60";
    // By then it has closed its standard error.
    const auto runs_on = [](pid_t pid) { return command_name(pid) == "sleep"; };
    {
        auto program = spawn_detached({.argv = {"/bin/sh", "-c", script}, .err = Stdio::Pipe});
        ASSERT_TRUE(program) << program.error();
        const pid_t pid = (*program)->pid();
        ASSERT_TRUE(eventually([&] { return runs_on(pid); }));
        EXPECT_FALSE((*program)->exit_code()) << "still running";
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return (*program)->exit_code() == 128 + SIGKILL; }));
        EXPECT_EQ((*program)->error_tail(), "client\n");
    }

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    UniqueFd reader(output[0]);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    auto program = spawn_detached({.argv = {"/bin/sh", "-c", script}, .err = Stdio::Pipe});
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(output[1]);
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = (*program)->pid();
    ASSERT_TRUE(eventually([&] { return runs_on(pid); }));
    const pid_t watcher = proc_stat(pid).parent;
    const fs::path self = executable_of(::getpid());
    ASSERT_EQ(executable_of(watcher), self);

    program->reset();
    const auto output_ended = [&] {
        char buffer[256];
        pollfd ready{reader.get(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1 && ::read(reader.get(), buffer, sizeof buffer) == 0;
    };
    EXPECT_TRUE(eventually(output_ended, 10s)) << "a copy of this process still holds its output";
    EXPECT_NE(executable_of(watcher), self) << "the watcher is gone";
    EXPECT_NE(executable_of(proc_stat(pid).parent), self);
    EXPECT_TRUE(runs_on(pid)) << "the program runs on";
    ::kill(pid, SIGKILL);
}

TEST(DetachedProcess, StartFailuresAreReported) {
    auto missing = spawn_detached({.argv = {"/no/such/program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "/no/such/program: No such file or directory");
    const fs::path plain = fs::temp_directory_path() / ("detached_plain_" + std::to_string(::getpid()));
    std::ofstream(plain) << "not a program";
    EXPECT_EQ(spawn_detached({.argv = {plain.string()}}).error(), plain.string() + ": Permission denied");
    fs::remove(plain);
    EXPECT_EQ(spawn_detached({.argv = {"/bin/true"}, .cwd = "/no/such/folder"}).error(),
              "/bin/true: No such file or directory");
    EXPECT_FALSE(spawn_detached({.argv = {"sleep", "1"}})) << "a bare name is not looked up";
    EXPECT_FALSE(spawn_detached({.argv = {"/bin/true"}, .out = Stdio::Pipe})) << "only standard error is kept";
}

}  // namespace
