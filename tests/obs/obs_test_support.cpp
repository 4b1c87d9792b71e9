/*
 * Shared helpers for the OBS tests: temporary folders, whole-file text reading and writing, and
 * Debian's OBS Studio set up under a chosen image name through a launcher script, a symbolic link
 * and a written configuration. The file also starts a real user-style OBS and waits for its
 * websocket port, and it retries ffprobe until a recording can be read. It runs the fake
 * obs-websocket server, learning its port from its first output line and reading the frames it
 * logs. Two more helpers keep processes of one image name coming back, and serialise OBS tests
 * across processes with a file lock.
 */
#include "obs_test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "free_port.h"
#include "platform/obs_paths.h"
#include "platform/paths.h"

namespace reelvane::obs::testing {

TempDir::TempDir() {
    std::random_device random;
    // The process id plus a random number keeps folders apart across parallel test binaries and
    // across several TempDirs in one process.
    path_ = platform::temp_dir() / ("reelvane-obs-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Missing parent folders are created first, so deep paths such as
    // plugin_config/obs-websocket/config.json can be written directly.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Each line gets its own newline, e.g. {"[General]", "A=1"} becomes "[General]\nA=1\n".
std::string ini(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

void write_obs_studio_launcher(const std::filesystem::path& obs_root, const std::string& image) {
    const auto launcher = obs_root / platform::obs_executable_relative(image);
    const auto link = obs_root / "system-obs" / platform::native_image_name(image);
    std::filesystem::create_directories(link.parent_path());
    // create_symlink throws if the link already exists, so any earlier link goes first; remove
    // returns false rather than throwing when nothing is there.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(kSystemObs, link);
    // Whatever stood at the executable's place, such as the unpacked package's launcher, is
    // removed so the script is a new file rather than written through it.
    std::filesystem::remove(launcher);
    // The script sets XDG_CONFIG_HOME to the "config" folder two levels above its own folder, then
    // execs the link so OBS keeps the script's process and runs under the link's name.
    write_text(launcher,
               "#!/bin/sh\n"
               "XDG_CONFIG_HOME=\"$(cd \"$(dirname \"$0\")/../../config\" && pwd)\" exec \"" +
                   link.string() + "\" \"$@\"\n");
    // owner_all grants read, write and execute to the owner only, which is enough for the script
    // to be run.
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
}

void write_obs_studio_install(const std::filesystem::path& obs_root, const ObsStudioInstall& install) {
    write_obs_studio_launcher(obs_root, install.image);
    write_obs_studio_config(obs_root / "config/obs-studio", install);
}

void write_obs_studio_config(const std::filesystem::path& config, const ObsStudioInstall& install) {
    using nlohmann::json;
    std::filesystem::create_directories(install.videos);
    // global.ini selects the profile and scene collection by name and turns on the websocket with
    // a required password on install.port.
    write_text(
        config / "global.ini",
        ini({"[General]", "FirstRun=true", "LastVersion=486539266", "EnableAutoUpdates=false", "[Basic]",
             "Profile=" + install.profile, "ProfileDir=" + install.profile, "SceneCollection=" + install.collection,
             "SceneCollectionFile=" + install.collection, "ConfigOnNewProfile=false", "[OBSWebSocket]",
             "FirstLoad=false", "ServerEnabled=true", "ServerPort=" + std::to_string(install.port),
             "AlertsEnabled=false", "AuthRequired=true", "ServerPassword=" + install.password}));
    // The same websocket settings are also written in the plugin's own JSON form.
    write_text(config / "plugin_config/obs-websocket/config.json", json{{"server_enabled", true},
                                                                        {"server_port", install.port},
                                                                        {"server_password", install.password},
                                                                        {"auth_required", true}}
                                                                       .dump());
    write_text(config / "basic/profiles" / install.profile / "basic.ini",
               ini({"[General]", "Name=" + install.profile, "[Output]", "Mode=Simple", "[SimpleOutput]",
                    "FilePath=" + install.videos.string(), "RecFormat=mkv", "RecQuality=Small", "RecEncoder=x264",
                    "StreamEncoder=x264", "VBitrate=1000", "[Video]", "BaseCX=640", "BaseCY=360", "OutputCX=640",
                    "OutputCY=360", "FPSType=0", "FPSCommon=30"}));
    write_text(config / "basic/scenes" / (install.collection + ".json"),
               json{{"name", install.collection},
                    {"current_scene", "Scene"},
                    {"current_program_scene", "Scene"},
                    {"scene_order", json::array({{{"name", "Scene"}}})},
                    {"sources", json::array({{{"id", "scene"},
                                              {"versioned_id", "scene"},
                                              {"name", "Scene"},
                                              {"settings", {{"items", json::array()}, {"id_counter", 0}}}}})}}
                   .dump());
}

// port_ is declared after dir_, so the temporary folder exists before the body writes the
// configuration into it.
UserObsStudio::UserObsStudio() : port_(free_port()) {
    const auto home = dir_.path() / "home";
    write_obs_studio_config(home / ".config/obs-studio", {.port = port_,
                                                          .password = "user-Passw0rd",
                                                          .profile = "Untitled",
                                                          .collection = "Untitled",
                                                          .videos = home / "Videos"});
    platform::ProcessOptions options;
    // "--multi" lets it start where the user's own OBS is open as well; it still holds
    // the claim that makes an OBS started without that switch refuse to run.
    options.argv = {kSystemObs.string(), "--multi"};
    options.cwd = home;
    // Its microphone source finds no sound server and starts none.
    options.env = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"PULSE_SERVER", "unix:" + (dir_.path() / "no-pulse").string()}};
    auto child = platform::ChildProcess::spawn(options);
    // A start failure throws, so it fails the test at construction rather than surfacing later as
    // a missing process.
    if (!child) throw std::runtime_error("cannot start OBS Studio: " + child.error());
    child_ = std::move(*child);
}

bool UserObsStudio::wait_until_listening(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // The wait stops early if OBS exits. Each attempt opens a fresh socket, because a socket whose
    // connect failed is not reused.
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (listening) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Up to 20 attempts with 250 ms between them give about 4.75 s of waiting before an empty array is
// returned.
nlohmann::json probe_video_streams(const std::filesystem::path& file) {
    platform::ProcessOptions probe;
    probe.argv = {kFfprobe.string(),
                  "-v",
                  "error",
                  "-select_streams",
                  "v:0",
                  "-count_packets",
                  "-show_entries",
                  "stream=codec_name,nb_read_packets",
                  "-of",
                  "json",
                  file.string()};
    probe.out = platform::Stdio::Pipe;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto child = platform::ChildProcess::spawn(probe);
        // A failed spawn counts as an attempt and is retried; it does not end the probe.
        if (!child) continue;
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        // A non-zero exit, for example while the file's header is still unwritten, leads to
        // another attempt.
        if ((*child)->wait() != 0) continue;
        // With exceptions off, bad output parses to a discarded value, so is_object() is false and
        // the loop retries.
        auto parsed = nlohmann::json::parse(out, nullptr, false);
        if (parsed.is_object() && parsed.contains("streams") && !parsed["streams"].empty()) return parsed["streams"];
    }
    return nlohmann::json::array();
}

std::uint16_t free_port() { return testing_support::free_loopback_port(); }

FakeObsServer::FakeObsServer(std::vector<std::string> options) {
    platform::ProcessOptions process;
    process.argv = {FAKE_OBS_PATH, "--log", (dir_.path() / "frames.log").string()};
    process.argv.insert(process.argv.end(), options.begin(), options.end());
    process.out = platform::Stdio::Pipe;
    process.err = platform::Stdio::Inherit;
    auto child = platform::ChildProcess::spawn(process);
    if (!child) throw std::runtime_error("cannot start fake-obs: " + child.error());
    child_ = std::move(*child);
    std::string line;
    // The port line is read one byte at a time so nothing past the newline is taken from the pipe.
    // Each byte may wait up to 10 s.
    while (!line.ends_with('\n')) {
        pollfd wait{child_->stdout_fd(), POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) throw std::runtime_error("fake-obs did not report its port");
        char c;
        // A read of zero bytes means the child closed its output before writing a whole line.
        if (::read(child_->stdout_fd(), &c, 1) != 1) throw std::runtime_error("fake-obs ended before listening");
        line += c;
    }
    if (!line.starts_with("PORT ")) throw std::runtime_error("fake-obs said: " + line);
    // For "PORT 4455\n", substr(5) is "4455\n" and stoi stops at the newline, giving 4455.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::vector<std::string> FakeObsServer::raw_frames() const {
    std::vector<std::string> out;
    // The log is read again on each call, so the result holds every frame written so far.
    std::istringstream lines(read_text(dir_.path() / "frames.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

std::vector<nlohmann::json> FakeObsServer::frames() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : raw_frames()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<std::string> FakeObsServer::request_types() const {
    std::vector<std::string> out;
    for (const auto& frame : frames())
        if (frame["op"] == 6) out.push_back(frame["d"]["requestType"]);
    return out;
}

ReturningObs::ReturningObs(const std::string& image) {
    // The copy of sleep carries the image's native name, so its processes are listed under that
    // name.
    const auto program = dir_.path() / platform::native_image_name(image);
    std::filesystem::copy_file("/bin/sleep", program);
    // Each copy sleeps 0.2 s, and one starts about every 5 ms, so roughly forty may overlap.
    const auto start = [program] { return platform::ChildProcess::spawn({.argv = {program.string(), "0.2"}}); };
    // The first one runs before this object is there.
    auto first = start();
    if (!first) throw std::runtime_error(first.error());
    // killed_ is declared before starter_ and is therefore constructed before the thread can touch
    // it through this.
    starter_ = std::jthread([this, start, first = std::move(*first)](std::stop_token stop) mutable {
        std::vector<std::unique_ptr<platform::ChildProcess>> running;
        running.push_back(std::move(first));
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::erase_if(running, [this](const auto& child) {
                if (child->running()) return false;
                // The status 128 + SIGKILL is what this code counts as a kill; any other ending
                // only removes the child from the list.
                if (child->wait() == 128 + SIGKILL) killed_.store(true);
                return true;
            });
            if (auto child = start()) running.push_back(std::move(*child));
        }
    });
}

ReturningObs::~ReturningObs() {
    // The thread is stopped and joined before the body ends, so no further copies are started once
    // destruction begins.
    starter_.request_stop();
    starter_.join();
}

ObsProcessLock::ObsProcessLock() {
    fd_ = ::open(OBS_PROCESS_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock waits until no other holder of the same file remains. If open fails, fd_ stays
    // negative and the test proceeds without the lock.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

ObsProcessLock::~ObsProcessLock() {
    // Closing the only descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace reelvane::obs::testing
