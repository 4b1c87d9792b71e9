#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "obs_test_support.h"
#include "platform/process.h"

namespace reelvane::testing_support {

// A temporary Steam library with the fake game installed at the game executable's place
// (a copy, so that the image name is the game's), removed at the end. Switches for the
// fake (see tools/fake-game) go to "fake-game.args" beside it; what it records lands
// beside it as well. Processes it started are not ended here: tests end them by image
// name (kill_process_tree("cs2.exe")) under the image-name lock.
class FakeGameInstall {
  public:
    explicit FakeGameInstall(const std::vector<std::string>& switches = {});
    FakeGameInstall(const FakeGameInstall&) = delete;
    FakeGameInstall& operator=(const FakeGameInstall&) = delete;

    const std::filesystem::path& library() const { return library_; }
    std::filesystem::path game_dir() const;
    std::filesystem::path executable() const;
    // Replaces the switches for the next start.
    void set_switches(const std::vector<std::string>& switches) const;

    // launches.jsonl and transcript.jsonl, one object per line (empty when missing).
    std::vector<nlohmann::json> launches() const;
    std::vector<nlohmann::json> transcript() const;
    // The "text" of every transcript entry of `event` ("command", "sent", ...).
    std::vector<std::string> events(const std::string& event) const;

    // Starts the installed fake directly, listening on `port`, with extra arguments.
    std::unique_ptr<platform::ChildProcess> start(std::uint16_t port,
                                                  const std::vector<std::string>& extra = {}) const;

  private:
    obs::testing::TempDir dir_;
    std::filesystem::path library_ = dir_.path();
};

}  // namespace reelvane::testing_support
