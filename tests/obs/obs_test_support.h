#pragma once

#include <sys/file.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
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

// A loopback port that nothing listens on at the moment of asking.
std::uint16_t free_port();

// The fake obs-websocket server as a child process on a free loopback port.
class FakeObsServer {
  public:
    // Extra options as fake-obs takes them; a frame log is always kept.
    explicit FakeObsServer(std::vector<std::string> options = {});
    std::uint16_t port() const { return port_; }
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

// Tests that start, look for or end processes by OBS's image name take this lock
// (an flock shared by every test binary), so that no two of them run at once.
class ObsProcessLock {
  public:
    ObsProcessLock();
    ~ObsProcessLock();

  private:
    int fd_;
};

}  // namespace reelvane::obs::testing
