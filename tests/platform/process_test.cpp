#include "platform/process.h"
#include "eventually.h"
#include "own_image_names.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace reelvane::platform;
using reelvane::testing_support::eventually;
using reelvane::testing_support::proc_stat;
using namespace std::chrono_literals;

namespace {

// The test's own image names for the HUD program and the game.
const auto kNames = reelvane::testing_support::own_image_names();

// A copy of a program (sleep unless told) under a chosen image name, standing in for a
// program of that name.
class NamedProgram {
public:
    explicit NamedProgram(std::string_view image, const fs::path& program = "/bin/sleep") {
        const std::string name = native_image_name(image);
        dir_ = fs::temp_directory_path() / ("proc_test_" + std::to_string(::getpid()) + "_" + name);
        fs::create_directories(dir_);
        fs::copy_file(program, dir_ / name, fs::copy_options::overwrite_existing);
        path_ = dir_ / name;
    }
    ~NamedProgram() { fs::remove_all(dir_); }
    const fs::path& path() const { return path_; }

private:
    fs::path dir_, path_;
};

// A live (not zombie) process as /proc/<pid>/stat gives it.
struct LiveProcess {
    std::string comm;
    pid_t parent = 0;
};

std::vector<LiveProcess> live_processes() {
    std::vector<LiveProcess> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto open = text.find('('), close = text.rfind(')');
        int ppid = 0;
        if (open == std::string::npos || close == std::string::npos ||
            std::sscanf(text.c_str() + close + 1, " %*c %d", &ppid) != 1 || text[close + 2] == 'Z')
            continue;
        out.push_back({text.substr(open + 1, close - open - 1), ppid});
    }
    return out;
}

std::size_t live_children_of(pid_t parent) {
    return std::ranges::count_if(live_processes(), [&](const LiveProcess& p) { return p.parent == parent; });
}

std::size_t live_processes_named(std::string_view image) {
    // The kernel keeps 15 characters of a program's name.
    const std::string name = native_image_name(image).substr(0, 15);
    return std::ranges::count_if(live_processes(), [&](const LiveProcess& p) { return p.comm == name; });
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    auto child = ChildProcess::spawn({.argv = {"/bin/echo", "a b", "$HOME", ";", "'q'"}, .out = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all((*child)->stdout_fd()), "a b $HOME ; 'q'\n");
    EXPECT_EQ((*child)->wait(), 0);
}

TEST(ChildProcess, ReportsExitCodesAndStartFailures) {
    EXPECT_EQ(run_to_end({.argv = {"/bin/sh", "-c", "exit 7"}}, 5s), 7);
    auto missing = ChildProcess::spawn({.argv = {"/no/such/program"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("/no/such/program"), std::string::npos);
    EXPECT_FALSE(ChildProcess::spawn({.argv = {}}));
}

TEST(ChildProcess, TimeLimitEndsTheChild) {
    auto result = run_to_end({.argv = {"/bin/sleep", "30"}}, 50ms);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("50 ms"), std::string::npos);
}

TEST(ChildProcess, EnvironmentAndFolderAreApplied) {
    auto dir = fs::temp_directory_path();
    auto child = ChildProcess::spawn(
        {.argv = {"/bin/sh", "-c", "echo $RV_TEST; pwd"}, .cwd = dir, .env = {{"RV_TEST", "x"}}, .out = Stdio::Pipe});
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all((*child)->stdout_fd()), "x\n" + fs::canonical(dir).string() + "\n");
}

TEST(KillProcessTree, EndsTheNamedProgramAndItsChildrenOnly) {
    NamedProgram hud(kNames.hud);
    NamedProgram other(kNames.game);
    auto target = ChildProcess::spawn({.argv = {hud.path().string(), "30"}});
    auto bystander = ChildProcess::spawn({.argv = {other.path().string(), "30"}});
    // A shell below a named parent: its sleep child must go too.
    auto parent =
        ChildProcess::spawn({.argv = {"/bin/sh", "-c", hud.path().string() + " 31 & " + "/bin/sleep 32; wait"}});
    ASSERT_TRUE(target && bystander && parent);
    ASSERT_TRUE(eventually([] { return live_processes_named(kNames.hud) == 2; }));
    EXPECT_TRUE(is_process_running(kNames.hud));

    kill_process_tree(kNames.hud);
    EXPECT_TRUE((*target)->wait_for(2s));
    EXPECT_FALSE(is_process_running(kNames.hud));
    EXPECT_TRUE((*bystander)->running());
    EXPECT_TRUE((*parent)->running()) << "the shell is not named after the HUD program";
}

TEST(KillProcessTree, DescendantsOfAMatchGoToo) {
    NamedProgram hud(kNames.hud);
    // Run the named program as a parent whose child is a plain sleep.
    fs::path script = hud.path();
    fs::remove(script);
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n/bin/sleep 33 &\nwait\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    auto parent = ChildProcess::spawn({.argv = {script.string()}});
    ASSERT_TRUE(parent);
    const pid_t pid = (*parent)->pid();
    ASSERT_TRUE(eventually([pid] { return live_children_of(pid) == 1; }));
    kill_process_tree(kNames.hud);
    EXPECT_TRUE((*parent)->wait_for(2s));
    EXPECT_EQ(live_children_of(pid), 0u);
}

// How many threads of the process are left; a process that has ended keeps its main
// thread, as a zombie, until its parent collects it.
std::size_t threads_of(pid_t pid) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return count;
}

// The 22nd field of /proc/<pid>/stat: when the process started, in clock ticks since boot.
unsigned long long start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// A process whose main thread has ended shows as a zombie while its other threads run on
// and hold its files: it runs, is given as signalled, and is waited for until its last
// thread has gone.
TEST(KillProcessTree, AProcessWhoseMainThreadEndedFirstRunsUntilItsLastThread) {
    NamedProgram hud(kNames.hud, MAIN_THREAD_EXITS_FIRST);
    auto program = ChildProcess::spawn({.argv = {hud.path().string()}});
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = (*program)->pid();
    ASSERT_TRUE(eventually([&] { return proc_stat(pid).state == 'Z' && threads_of(pid) == 2; }));
    EXPECT_TRUE(is_process_running(kNames.hud));

    const unsigned long long started = start_time_of(pid);
    ASSERT_NE(started, 0u);
    const auto signalled = kill_process_tree(kNames.hud);
    EXPECT_EQ(signalled, (std::vector<ProcessIdentity>{{pid, started}}));
    EXPECT_EQ(threads_of(pid), 1u) << "a thread still ran when kill_process_tree returned";
    EXPECT_FALSE(is_process_running(kNames.hud));
    EXPECT_EQ((*program)->wait(), 128 + SIGKILL);
}

TEST(KillProcessTree, NotRunningIsQuiet) {
    kill_process_tree("reelvane-nothing-by-this-name.exe");
    EXPECT_FALSE(is_process_running("reelvane-nothing-by-this-name.exe"));
}

}  // namespace
