#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/locked.h"
#include "platform/process.h"

namespace reelvane {

// The recording job queue's shared state: at most one job runs at a time.
class RoundRecState {
public:
    Locked<std::vector<std::filesystem::path>> downloaded_files;
    // Demo link -> the demo files its archive left.
    Locked<std::map<std::string, std::vector<std::filesystem::path>>> demo_cache;
    // The game and the HUD program the job started. Replacing or emptying a slot reaps a
    // child that has ended; the programs themselves are ended by image name.
    Locked<std::unique_ptr<platform::ChildProcess>> cs2_process;
    Locked<std::unique_ptr<platform::ChildProcess>> hud_process;
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> job_running{false};
};

}  // namespace reelvane
