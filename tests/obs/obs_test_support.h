#pragma once

#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace reelvane::obs::testing {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
// How many times `needle` occurs in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Debian's OBS Studio as the program's OBS of image name `image` below `obs_root` (the
// "OBS" folder): a launcher at the executable's place that points OBS at
// "<obs_root>/config" (Debian's OBS reads its configuration from
// $XDG_CONFIG_HOME/obs-studio) and starts it through a link of the image's name, so
// that OBS runs under that name (a process takes the name of the file it was started
// from) and only what looks for that name finds it.
inline const std::filesystem::path kSystemObs = "/usr/bin/obs";
void write_obs_studio_launcher(const std::filesystem::path& obs_root, const std::string& image);

// The launcher of write_obs_studio_launcher with obs-websocket on `port` with
// `password`, a profile recording 640x360 x264 into `videos` as Matroska, and an empty
// scene collection.
struct ObsStudioInstall {
    std::string image;
    std::uint16_t port = 0;
    std::string password;
    std::string profile;
    std::string collection;
    std::filesystem::path videos;
};
void write_obs_studio_install(const std::filesystem::path& obs_root, const ObsStudioInstall& install);
// The configuration folder ("obs-studio") of that install alone.
void write_obs_studio_config(const std::filesystem::path& config, const ObsStudioInstall& install);

// Debian's OBS Studio started as a user starts it: under its own name ("obs"), with a
// configuration folder of its own (a private HOME and XDG_CONFIG_HOME), on the display
// of the test, with obs-websocket on a free port, beside any OBS the user has open. It
// is ended by its process id when this object goes.
class UserObsStudio {
public:
    UserObsStudio();
    pid_t pid() const { return child_->pid(); }
    bool running() const { return child_->running(); }
    // Waits until its websocket server accepts connections, that is until OBS has
    // started; false when OBS ended or `limit` passed first.
    bool wait_until_listening(std::chrono::milliseconds limit) const;

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<platform::ChildProcess> child_;
};

// ffprobe's "streams" (codec_name, nb_read_packets) of the first video stream of
// `file`, asked again for a few seconds while the file is still being finished; empty
// when it has none.
inline const std::filesystem::path kFfprobe = "/usr/bin/ffprobe";
nlohmann::json probe_video_streams(const std::filesystem::path& file);

// testing_support::free_loopback_port (free_port.h).
std::uint16_t free_port();

// The fake obs-websocket server as a child process on a free loopback port.
class FakeObsServer {
public:
    // Extra options as fake-obs takes them; a frame log is always kept.
    explicit FakeObsServer(std::vector<std::string> options = {});
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_->pid(); }
    // Every frame the server received so far, as sent and parsed.
    std::vector<std::string> raw_frames() const;
    std::vector<nlohmann::json> frames() const;
    // The received requests' types, in order.
    std::vector<std::string> request_types() const;

private:
    TempDir dir_;
    std::unique_ptr<platform::ChildProcess> child_;
    std::uint16_t port_ = 0;
};

// An earlier OBS that does not go: processes of the image name `image` (copies of
// "sleep", each running a moment) that a thread of this object starts again every few
// milliseconds, so that one is listed again right after every kill. The processes are
// the test's own; those still running end with this object.
class ReturningObs {
public:
    explicit ReturningObs(const std::string& image);
    ~ReturningObs();
    ReturningObs(const ReturningObs&) = delete;
    ReturningObs& operator=(const ReturningObs&) = delete;
    // Whether one of them was ended by a kill (SIGKILL).
    bool killed() const { return killed_.load(); }

private:
    TempDir dir_;
    std::atomic<bool> killed_{false};
    std::jthread starter_;
};

// Tests that start, look for or end OBS take this lock (an flock of the build folder's),
// so that no two of them run at once where CTest cannot keep them apart: when the
// survival check runs their binaries, or a binary is run by hand. Under CTest they share
// the lock "obs_process" and never wait here. Other build folders' tests run their OBS
// under image names of their own and are no clash.
class ObsProcessLock {
public:
    ObsProcessLock();
    ~ObsProcessLock();

private:
    int fd_;
};

}  // namespace reelvane::obs::testing
