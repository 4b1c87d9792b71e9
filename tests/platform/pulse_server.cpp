/*
 * Starts a private pulseaudio daemon for one test in a fresh temporary folder. The daemon and
 * every pactl call get the same environment map pointing at that folder's home, runtime and state
 * subfolders. The constructor spawns the daemon, points PULSE_SERVER at its unix socket, and polls
 * until `pactl info` succeeds or ten seconds pass. The destructor ends the daemon first, then
 * restores or unsets PULSE_SERVER and removes the folder. pactl, add_sink and add_source all make
 * one pactl run with a ten-second limit against the address set during construction.
 */
#include "pulse_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace reelvane::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Environment handed to the daemon and to each pactl run, so both resolve the same home, config,
// runtime and state folders under the test folder rather than the user's own.
std::map<std::string, std::string> private_environment(const fs::path& folder) {
    return {{"HOME", folder / "home"},
            {"XDG_RUNTIME_DIR", folder / "run"},
            {"XDG_CONFIG_HOME", folder / "home/.config"},
            {"PULSE_RUNTIME_PATH", folder / "run/pulse"},
            {"PULSE_STATE_PATH", folder / "state"}};
}

}  // namespace

PulseServer::PulseServer() {
    // The process id plus this counter keeps each server's folder distinct: the third server built
    // in process 4242 uses reelvane_pulse_4242_2.
    static int counter = 0;
    folder_ =
        fs::temp_directory_path() / ("reelvane_pulse_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(folder_);
    for (const char* child : {"home/.config", "run/pulse", "state"}) fs::create_directories(folder_ / child);
    // The runtime folder is set to owner-only access, replacing whatever permissions
    // create_directories gave it.
    fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::path socket = folder_ / "native";
    address_ = "unix:" + socket.string();

    auto daemon = platform::ChildProcess::spawn(
        {.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                  "--log-target=file:" + (folder_ / "pulseaudio.log").string(), "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()},
         .env = private_environment(folder_)});
    // On a spawn failure the test is marked failed, but construction still finishes with daemon_
    // empty and PULSE_SERVER not yet set.
    if (!daemon) {
        ADD_FAILURE() << "pulseaudio: " << daemon.error();
        return;
    }
    daemon_ = std::move(*daemon);
    // The earlier value is saved before it is overwritten, so the destructor can put it back, or
    // unset the variable when there was none.
    if (const char* previous = std::getenv("PULSE_SERVER")) previous_server_ = previous;
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    // Polls every 20 ms, at most 500 rounds. It stops early once the daemon has exited, and
    // returns only when the socket exists and `pactl info` exits with 0.
    for (auto waited = 0ms; waited < 10s; waited += 20ms) {
        if (!daemon_->running()) break;
        if (fs::exists(socket) &&
            platform::run_to_end({.argv = {"pactl", "-s", address_, "info"}, .env = private_environment(folder_)},
                                 5s) == 0)
            return;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "pulseaudio did not come up; see " << (folder_ / "pulseaudio.log");
}

PulseServer::~PulseServer() {
    // The daemon is ended before its folder, socket included, is removed.
    daemon_.reset();
    if (previous_server_)
        ::setenv("PULSE_SERVER", previous_server_->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

// The arguments go after `-s address`, so each call targets this server whatever PULSE_SERVER
// holds. A non-zero exit is an EXPECT failure, so the test goes on.
void PulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"pactl", "-s", address_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto status = platform::run_to_end({.argv = argv, .env = private_environment(folder_)}, 10s);
    EXPECT_EQ(status, 0) << "pactl " << ::testing::PrintToString(arguments) << (status ? "" : ": " + status.error());
}

void PulseServer::add_sink(const std::string& name, const std::string& description) const {
    // sink_properties is a single argument whose value nests the single-quoted description inside
    // double quotes, so a description with spaces stays one property.
    pactl({"load-module", "module-null-sink", "sink_name=" + name,
           "sink_properties=\"device.description='" + description + "'\""});
}

void PulseServer::add_source(const std::string& name, const std::string& description) const {
    pactl({"load-module", "module-null-source", "source_name=" + name, "description='" + description + "'"});
}

}  // namespace reelvane::testing_support
