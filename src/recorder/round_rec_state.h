#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/locked.h"

namespace reelvane {

// The recording job queue's shared state: at most one job runs at a time.
class RoundRecState {
public:
    Locked<std::vector<std::filesystem::path>> downloaded_files;
    // Demo link -> the demo files its archive left.
    Locked<std::map<std::string, std::vector<std::filesystem::path>>> demo_cache;
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> job_running{false};
};

}  // namespace reelvane
