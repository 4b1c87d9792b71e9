#include "platform/detached_process.h"
#include "eventually.h"
#include "platform/unique_fd.h"
#include "proc_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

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

// The processes of a session that run `executable`.
std::vector<pid_t> session_members_running(pid_t session, const fs::path& executable) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (proc_stat(pid).session == session && executable_of(pid) == executable) members.push_back(pid);
    }
    return members;
}

// Ends a program this test started when the scope is left, however it is left; through
// a pidfd, so never another process that came to have its pid.
class EndedAtScopeExit {
public:
    explicit EndedAtScopeExit(pid_t pid) : program_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~EndedAtScopeExit() {
        if (program_.get() >= 0) ::syscall(SYS_pidfd_send_signal, program_.get(), SIGKILL, nullptr, 0);
    }

private:
    UniqueFd program_;
};

// What a caller's standard stream is when it starts: left as this test's, closed, or
// (any other value) the file given.
constexpr int kLeft = -2, kClosed = -1;
using StandardStreams = std::array<int, 3>;
constexpr StandardStreams kAllLeft{kLeft, kLeft, kLeft};

// A run of platform_detached_caller (see detached_caller.cpp), started with its standard
// streams as given, in `cwd` when given. It ends with this object at the latest.
class DetachedCaller {
public:
    DetachedCaller(const std::vector<std::string>& flags, const fs::path& drain,
                   const std::vector<std::string>& program, const StandardStreams& standard = kAllLeft,
                   const fs::path& cwd = {}) {
        int report[2], control[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        if (::pipe2(control, O_CLOEXEC) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        control_ = UniqueFd(control[1]);
        std::vector<std::string> arguments{DETACHED_CALLER};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        arguments.insert(arguments.end(), {std::to_string(report[1]), std::to_string(control[0]), drain.string()});
        arguments.insert(arguments.end(), program.begin(), program.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string folder = cwd.string();
        caller_ = ::fork();
        if (caller_ == 0) {
            // Only system calls from here to the exec.
            for (int stream = 0; stream < 3; ++stream) {
                if (standard[stream] == kClosed)
                    ::close(stream);
                else if (standard[stream] != kLeft)
                    ::dup2(standard[stream], stream);
            }
            ::fcntl(report[1], F_SETFD, 0);
            ::fcntl(control[0], F_SETFD, 0);
            if (folder.empty() || ::chdir(folder.c_str()) == 0) ::execv(argv[0], argv.data());
            static constexpr char failure[] = "error the caller did not start\n";
            (void)::write(report[1], failure, sizeof failure - 1);
            ::_exit(127);
        }
        ::close(report[1]);
        ::close(control[0]);
        const UniqueFd reader(report[0]);
        for (char c; caller_ > 0 && ::read(reader.get(), &c, 1) == 1 && c != '\n';) report_ += c;
    }
    ~DetachedCaller() { drop_handle(); }
    DetachedCaller(const DetachedCaller&) = delete;
    DetachedCaller& operator=(const DetachedCaller&) = delete;

    // What the caller reported: "pid N", "error …" or "skip …".
    const std::string& report() const { return report_; }
    // The program's pid; 0 when it did not start.
    pid_t program() const { return report_.starts_with("pid ") ? std::stoi(report_.substr(4)) : 0; }
    // Has the caller drop its handle, and blocks until the caller has ended.
    void drop_handle() {
        control_.close();
        if (caller_ > 0) ::waitpid(caller_, nullptr, 0);
        caller_ = -1;
    }

private:
    pid_t caller_ = -1;
    UniqueFd control_;
    std::string report_;
};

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

TEST(DetachedProcess, ADroppedHandleLeavesTheProgramWritingItsErrorsAndRunning) {
    const fs::path dir = fs::temp_directory_path() / ("detached_drop_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // After the handle is gone it writes more to standard error than a pipe holds: a pipe
    // without a reader would end it with SIGPIPE, one that nobody reads would hold it up.
    auto program = spawn_detached(
        {.argv = {"/bin/sh", "-c",
                  "while [ ! -e go ]; do sleep 0.01; done; head -c 1048576 /dev/zero >&2 && echo alive > out"},
         .cwd = dir,
         .err = Stdio::Pipe},
        STDERR_DRAIN);
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = (*program)->pid();
    const EndedAtScopeExit program_ends(pid);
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

// The cases below hide /bin/cat from a caller in a mount namespace of its own; nothing
// is mounted in this process's own namespace.
constexpr const char* kNoNamespace = "hiding /bin/cat takes a mount namespace, which only root may make";

// The drain cannot run and /bin/cat is gone: once the handle is dropped, the program still
// writes more to standard error than a pipe holds and runs on to its end.
TEST(DetachedProcess, ADroppedHandleNeedsNoCatProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << kNoNamespace;
    const fs::path dir = fs::temp_directory_path() / ("detached_no_cat_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    DetachedCaller caller(
        {"--without-cat"}, dir / "missing",
        {"/bin/sh", "-c", "while [ ! -e go ]; do sleep 0.01; done; head -c 1048576 /dev/zero >&2 && echo alive > out"},
        kAllLeft, dir);
    if (caller.report().starts_with("skip ")) GTEST_SKIP() << caller.report();
    const pid_t pid = caller.program();
    ASSERT_GT(pid, 0) << caller.report();
    const EndedAtScopeExit program_ends(pid);
    const pid_t watcher = proc_stat(pid).parent;
    caller.drop_handle();
    // The watcher has let go of its report pipe.
    ASSERT_TRUE(eventually([&] { return !open_files(watcher).contains(3); }));
    std::ofstream(dir / "go") << "";
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "out"); })) << "the program ended before its last line";
    EXPECT_TRUE(eventually([&] { return proc_stat(pid).state == 0; })) << "the ended program is left a zombie";
    fs::remove_all(dir);
}

// The last resort, with neither a drain nor /bin/cat to run: the watcher reads the stream
// itself, holding nothing but it and /dev/null, collects the program when it ends, and
// ends with the stream's last writer.
TEST(DetachedProcess, WithNoDrainAndNoCatTheWatcherReadsTheStreamHoldingNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << kNoNamespace;
    const fs::path dir = fs::temp_directory_path() / ("detached_last_resort_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    DetachedCaller caller({"--without-cat"}, fs::path(),
                          {"/bin/sh", "-c",
                           "sleep 60 & echo $! > child.tmp && mv child.tmp child; "
                           "while [ ! -e go ]; do sleep 0.01; done; echo done >&2"},
                          kAllLeft, dir);
    if (caller.report().starts_with("skip ")) GTEST_SKIP() << caller.report();
    const pid_t pid = caller.program();
    ASSERT_GT(pid, 0) << caller.report();
    const EndedAtScopeExit program_ends(pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "child"); }));
    pid_t child = 0;
    std::ifstream(dir / "child") >> child;
    ASSERT_GT(child, 0);
    const EndedAtScopeExit child_ends(child);
    const std::string stream = open_files(pid).at(2);
    const pid_t watcher = proc_stat(pid).parent;
    caller.drop_handle();

    const std::map<int, std::string> reader_files{{0, stream}, {1, "/dev/null"}, {2, "/dev/null"}};
    EXPECT_TRUE(eventually([&] { return open_files(watcher) == reader_files; }))
        << open_files(watcher).size() << " files open in the watcher";
    EXPECT_EQ(executable_of(watcher), fs::canonical(DETACHED_CALLER)) << "the watcher reads in its own place";
    std::ofstream(dir / "go") << "";
    EXPECT_TRUE(eventually([&] { return proc_stat(pid).state == 0; })) << "the ended program is left a zombie";
    const char reader_state = proc_stat(watcher).state;
    EXPECT_TRUE(reader_state != 0 && reader_state != 'Z') << "the watcher reads on while the program's child writes";
    ::kill(child, SIGKILL);
    EXPECT_TRUE(eventually([&] { return proc_stat(watcher).state == 0 || proc_stat(watcher).state == 'Z'; }));
    fs::remove_all(dir);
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
        const EndedAtScopeExit program_ends(pid);
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "child"); }));
        pid_t child = 0;
        std::ifstream(dir / "child") >> child;
        ASSERT_GT(child, 0);
        const EndedAtScopeExit child_ends(child);
        const pid_t drain = proc_stat(pid).parent;
        program->reset();
        EXPECT_TRUE(eventually([&] { return executable_of(drain) != self; })) << "a copy of this process stays";
        const fs::path expected_drain = c.drain == STDERR_DRAIN ? STDERR_DRAIN : "/bin/cat";
        EXPECT_EQ(executable_of(drain), fs::canonical(expected_drain));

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
// this process) goes. Neither holds this process's standard output or error, so a pipe on
// this process's output reaches its end as in "reelvane | cat".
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
    EXPECT_TRUE(eventually([&] { return executable_of(watcher) != self; })) << "the watcher stays";
    EXPECT_NE(executable_of(proc_stat(pid).parent), self);
    char buffer[256];
    pollfd ready{reader.get(), POLLIN, 0};
    EXPECT_TRUE(::poll(&ready, 1, 0) == 1 && ::read(reader.get(), buffer, sizeof buffer) == 0)
        << "a process started here still holds this process's output";
    EXPECT_TRUE(runs_on(pid)) << "the program runs on";
    ::kill(pid, SIGKILL);
}

// A caller started by a launcher that closed its standard streams, or left them on a
// terminal or a file: the program gets the streams asked for (Inherit of a closed one is
// /dev/null), the watcher's own are /dev/null, and once the handle is gone the drain takes
// its place, so that no copy of the caller stays and nothing of its files with the
// program.
TEST(DetachedProcess, NothingOfTheCallersStaysWithItsProgramWhateverItsStandardStreamsAre) {
    const fs::path dir = fs::temp_directory_path() / ("detached_streams_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "caller_streams";
    const UniqueFd file_fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file_fd.get(), 0);
    const UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.get(), 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(terminal.get()), 0);
    ASSERT_EQ(::unlockpt(terminal.get()), 0);
    const std::string terminal_name = ::ptsname(terminal.get());
    const UniqueFd terminal_fd(::open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal_fd.get(), 0);
    const std::string our_output = open_files(::getpid()).at(1);
    const bool has_pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))).get() >= 0;
    const fs::path caller_executable = fs::canonical(DETACHED_CALLER);
    struct Case {
        const char* name;
        StandardStreams standard;
        bool inherit;
        std::string in, out;  // what the program gets
    };
    const int f = file_fd.get(), t = terminal_fd.get();
    for (const Case& c :
         {Case{"standard input closed, inherited", {kClosed, kLeft, kLeft}, true, "/dev/null", our_output},
          Case{"all three closed, inherited", {kClosed, kClosed, kClosed}, true, "/dev/null", "/dev/null"},
          Case{"all three a file, inherited", {f, f, f}, true, file.string(), file.string()},
          Case{"all three a terminal", {t, t, t}, false, "/dev/null", "/dev/null"}}) {
        SCOPED_TRACE(c.name);
        DetachedCaller caller(c.inherit ? std::vector<std::string>{"--inherit"} : std::vector<std::string>{},
                              STDERR_DRAIN, {"/bin/sleep", "60"}, c.standard);
        const pid_t pid = caller.program();
        ASSERT_GT(pid, 0) << caller.report();
        const EndedAtScopeExit program_ends(pid);
        const std::string stream = open_files(pid)[2];
        ASSERT_EQ(stream.rfind("pipe:", 0), 0U) << stream;
        // Once the program has read its locale files and sleeps.
        const std::map<int, std::string> program_files{{0, c.in}, {1, c.out}, {2, stream}};
        EXPECT_TRUE(eventually([&] { return open_files(pid) == program_files; }))
            << open_files(pid).size() << " files open in the program";

        // Beside its /dev/null the watcher holds its report pipe, the stream and the
        // program's pidfd.
        const pid_t watcher = proc_stat(pid).parent;
        std::map<int, std::string> watcher_files = open_files(watcher);
        for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(watcher_files[fd], "/dev/null") << "the watcher's fd " << fd;
        EXPECT_EQ(watcher_files[3].rfind("pipe:", 0), 0U) << watcher_files[3];
        EXPECT_NE(watcher_files[3], stream);
        std::multiset<std::string> others;
        for (const auto& [fd, name] : watcher_files)
            if (fd > 3) others.insert(name);
        std::multiset<std::string> expected{stream};
        if (has_pidfd) expected.insert("anon_inode:[pidfd]");
        EXPECT_EQ(others, expected);

        caller.drop_handle();
        EXPECT_TRUE(eventually([&] { return executable_of(proc_stat(pid).parent) == fs::canonical(STDERR_DRAIN); }))
            << "no drain took the watcher's place";
        EXPECT_EQ(session_members_running(proc_stat(pid).session, caller_executable), std::vector<pid_t>{})
            << "a copy of the caller stays with the program";
        const pid_t drain = proc_stat(pid).parent;
        const std::map<int, std::string> drain_files{{0, stream}, {1, "/dev/null"}, {2, "/dev/null"}};
        EXPECT_TRUE(eventually([&] { return open_files(drain) == drain_files; }))
            << open_files(drain).size() << " files open in the drain";
        EXPECT_EQ(open_files(pid), program_files);
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return proc_stat(drain).state == 0 || proc_stat(drain).state == 'Z'; }));
    }
    fs::remove_all(dir);
}

// A caller that lets its children go uncollected: the watcher, which collects the
// program, learns its end all the same.
TEST(DetachedProcess, TellsTheExitCodeWhenTheCallerLeavesItsChildrenUncollected) {
    struct Case {
        const char* name;
        sighandler_t handler;
        int flags;
    };
    for (const Case& c : {Case{"SIGCHLD ignored", SIG_IGN, 0}, Case{"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}}) {
        SCOPED_TRACE(c.name);
        struct sigaction uncollected {};
        struct sigaction saved {};
        uncollected.sa_handler = c.handler;
        uncollected.sa_flags = c.flags;
        ASSERT_EQ(::sigaction(SIGCHLD, &uncollected, &saved), 0);
        auto program = spawn_detached({.argv = {"/bin/sh", "-c", "echo last words >&2; exit 7"}, .err = Stdio::Pipe});
        ::sigaction(SIGCHLD, &saved, nullptr);
        ASSERT_TRUE(program) << program.error();
        EXPECT_TRUE(eventually([&] { return (*program)->exit_code().has_value(); }));
        EXPECT_EQ((*program)->exit_code(), 7);
        EXPECT_EQ((*program)->error_tail(), "last words\n");
    }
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
