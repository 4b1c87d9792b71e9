#pragma once

#include <atomic>
#include <memory>

#include "common/locked.h"
#include "obs/obs_client.h"

namespace reelvane::obs {

// The one process-wide record through which the program reaches OBS Studio. Created once
// at start-up and shared by reference; never copied.
struct ObsState {
    // The open websocket session; empty means not connected. Whoever talks to OBS holds
    // this lock for the whole exchange, so requests never overlap.
    Locked<std::unique_ptr<ObsClient>> obs_client;
    // OBS records or streams on the program's behalf.
    std::atomic<bool> obs_streaming{false};
    // The live session was handed to OBS because the native engine failed.
    std::atomic<bool> native_fallback{false};
};

}  // namespace reelvane::obs
