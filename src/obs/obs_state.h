#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/locked.h"
#include "obs/obs_client.h"
#include "obs/obs_instances.h"
#include "platform/image_names.h"

namespace reelvane::capture {
struct NativeSession;
struct PreArmedCapture;
struct ObsStreamWatch;
}  // namespace reelvane::capture

namespace reelvane::obs {

// The one process-wide record through which the program reaches OBS Studio. Created once
// at start-up and shared by reference; never copied.
struct ObsState {
    explicit ObsState(std::string obs_image = platform::ImageNames{}.obs,
                      ObsInstances obs_instances = ObsInstances::Single, ObsClientLimits limits = {})
        : image(std::move(obs_image)), instances(obs_instances), client_limits(limits) {}

    // The image name OBS runs under, found and ended by, and its executable's name.
    const std::string image;
    // Whether OBS is started beside other OBS instances of the user.
    const ObsInstances instances;
    // What the sessions that connect_obs opens allow OBS.
    const ObsClientLimits client_limits;
    // The open websocket session; empty means not connected. Whoever talks to OBS holds
    // this lock for the whole exchange, so requests never overlap.
    Locked<std::unique_ptr<ObsClient>> obs_client;
    // The held client's waiting requests, reachable while a request holds the lock above.
    Locked<ObsClient::Waits> obs_client_waits;
    // Counts the calls of abandon_obs_connect(): a connection attempt that sees it change
    // ends.
    std::atomic<std::uint64_t> connect_abandons{0};
    // OBS records or streams on the program's behalf.
    std::atomic<bool> obs_streaming{false};
    // OBS answered StopRecord but may still be writing the file: set by the stop, cleared
    // once GetRecordStatus reports the output inactive or OBS is closed.
    std::atomic<bool> record_finishing{false};
    // The live session was handed to OBS because the native engine failed.
    std::atomic<bool> native_fallback{false};
    // The native live session, when one runs (or failed and was not stopped yet).
    Locked<std::shared_ptr<capture::NativeSession>> native_session;
    // The screen capture made ready ahead of a session ("launchOBS").
    Locked<std::shared_ptr<capture::PreArmedCapture>> prearmed_capture;
    // Held by whoever starts or stops a live session, from its stop of the old session to
    // its end, so that two starts never leave a session running outside the slot.
    std::mutex live_session_control;
    // The watch over the OBS stream that serves a live session, while one runs. Last, so
    // that it ends before the fields its thread uses.
    Locked<std::shared_ptr<capture::ObsStreamWatch>> obs_stream_watch;
};

}  // namespace reelvane::obs
