// A stand-in for the entry point of Steam's runtime container (Steam Linux Runtime 3.0,
// "sniper"), installed by tests as steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point
// in a temporary Steam library; the fake Steam starts the fake game through it.
//
//   _v2-entry-point --verb=waitforexitandrun -- <program> <arguments>
//
// runs the program "inside the container" and waits for it, ending with its exit status
// (128 + the signal when it was killed). The real container's /etc/os-release names the
// runtime (VERSION_CODENAME=sniper), which the game's launcher script checks; this one
// cannot replace /etc/os-release, so it writes its own "os-release" beside itself and
// names it in FAKE_OS_RELEASE, which the fake game reads in place of /etc/os-release.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t command = 0;
    bool verb = false;
    for (; command < args.size() && args[command] != "--"; ++command)
        if (args[command] == "--verb=waitforexitandrun" || args[command] == "--verb=run") verb = true;
    if (!verb || command + 1 >= args.size()) {
        std::cerr << "fake-runtime: usage: _v2-entry-point --verb=waitforexitandrun -- COMMAND [ARG...]\n";
        return 2;
    }

    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = fs::absolute(argv[0]);
    const fs::path os_release = self.parent_path() / "os-release";
    if (!fs::exists(os_release, ec))
        std::ofstream(os_release) << "PRETTY_NAME=\"Steam Runtime 3 (sniper)\"\nNAME=\"Steam Runtime\"\n"
                                     "VERSION_ID=\"3\"\nVERSION_CODENAME=sniper\nID=steamrt\nID_LIKE=debian\n";
    ::setenv("FAKE_OS_RELEASE", os_release.c_str(), 1);

    std::vector<char*> exec_argv;
    for (std::size_t i = command + 1; i < args.size(); ++i) exec_argv.push_back(args[i].data());
    exec_argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::execv(exec_argv[0], exec_argv.data());
        std::cerr << "fake-runtime: cannot start " << exec_argv[0] << "\n";
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
