/*
 * Sets up a game process that a kill does not remove at once. A copy of sleep under the game's
 * image name runs as the first process of a fresh user and PID namespace, and a second sleep is
 * put into that namespace through nsenter, whose process is then stopped. start builds this in
 * that order and gives an error text at the first step that fails. hit reports when the inner
 * sleep has died but is left uncollected, and let_go, also run on destruction, resumes the stopped
 * holder.
 */
#include "held_game.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.h"

namespace reelvane::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives empty text when the file cannot be opened, as for a process that is gone.
std::string proc_text(pid_t pid, const std::string& file) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state letter of /proc/<pid>/stat (R, S, T, Z...), or 0 when the process is gone.
char state_of(pid_t pid) {
    const std::string stat = proc_text(pid, "stat");
    // The last ')' ends the command name, which may hold spaces or parentheses; in "42 (sleep) S
    // 1" it is at 9 and the state letter is at 11.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The one child of `parent` once it runs the program whose command name is `comm`.
std::expected<pid_t, std::string> child_running(pid_t parent, const std::string& comm) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream children(proc_text(parent, "task/" + std::to_string(parent) + "/children"));
        // Only the first listed child is checked, and comm ends in a newline, hence the added one.
        if (pid_t child = 0; children >> child && proc_text(child, "comm") == comm + "\n") return child;
        if (state_of(parent) == 0 || state_of(parent) == 'Z')
            return std::unexpected(proc_text(parent, "comm") + " ended before it started " + comm);
        std::this_thread::sleep_for(5ms);
    }
    return std::unexpected("no " + comm + " below " + std::to_string(parent) + " within 10 s");
}

}  // namespace

std::expected<std::unique_ptr<HeldGame>, std::string> HeldGame::start(std::string_view image) {
    std::unique_ptr<HeldGame> held(new HeldGame);
    const std::string name = platform::native_image_name(image);
    const fs::path program = held->dir_.path() / name;
    fs::copy_file("/bin/sleep", program);

    auto parent = platform::ChildProcess::spawn(
        {.argv = {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", program.string(), "300"}});
    if (!parent) return std::unexpected("unshare: " + parent.error());
    held->parent_ = std::move(*parent);
    // Command names are cut to 15 characters, so a longer image name is compared only by its
    // start.
    auto game = child_running(held->parent_->pid(), name.substr(0, 15));
    if (!game) return std::unexpected(game.error());
    held->game_ = *game;

    auto holder =
        platform::ChildProcess::spawn({.argv = {"nsenter", "--target", std::to_string(held->game_), "--user", "--pid",
                                                "--preserve-credentials", "--", "/bin/sleep", "300"}});
    if (!holder) return std::unexpected("nsenter: " + holder.error());
    held->holder_ = std::move(*holder);
    auto inner = child_running(held->holder_->pid(), "sleep");
    if (!inner) return std::unexpected(inner.error());
    held->held_ = *inner;

    ::kill(held->holder_->pid(), SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state_of(held->holder_->pid()) != 'T')
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(std::string("the holder did not stop"));
        else
            std::this_thread::sleep_for(1ms);
    return held;
}

HeldGame::~HeldGame() { let_go(); }

bool HeldGame::hit() const { return state_of(held_) == 'Z'; }

void HeldGame::let_go() {
    if (holder_) ::kill(holder_->pid(), SIGCONT);
}

}  // namespace reelvane::testing_support
