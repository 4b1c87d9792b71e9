#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace reelvane::platform {

// Which way sound flows through an endpoint.
enum class AudioFlow {
    Capture,  // microphones and other inputs
    Render,   // speakers, headphones and other outputs
};

// One active audio endpoint.
//
// Windows: the active endpoints of the flow (IMMDeviceEnumerator::EnumAudioEndpoints with
// eCapture or eRender and DEVICE_STATE_ACTIVE, COM initialised multithreaded on the calling
// thread); `id` is IMMDevice::GetId, `name` the property PKEY_Device_FriendlyName. A render
// endpoint is captured in loopback mode (AUDCLNT_STREAMFLAGS_LOOPBACK) on the device itself,
// so `loopback_source` is its `id` there.
//
// Here: the sources and sinks of the PulseAudio server (the PipeWire pulse server answers
// the same protocol). Capture endpoints are the sources that are not the monitor of a sink,
// render endpoints are the sinks. `id` is the source or sink name, which stays the same
// across restarts (unlike its index), `name` its description, and `loopback_source` the
// sink's monitor source, which records what the sink plays.
struct AudioEndpoint {
    std::string id;
    std::string name;             // empty when the endpoint has no name
    std::string loopback_source;  // render endpoints only; empty for capture endpoints
};

// How long a call may wait for the sound server before giving up.
inline constexpr std::chrono::milliseconds audio_server_time_limit{3000};

// The active endpoints of the flow in the order the system enumerates them (Windows: the
// collection's order; here: by ascending server index). Positions in this list are what
// the "microphone_index" and "output_index" settings count. An endpoint without an id is
// left out; when the server cannot be reached or asked, the list is empty.
// Blocking: talks to the sound server, at most `limit`. Never starts a server.
std::vector<AudioEndpoint> list_audio_endpoints(AudioFlow flow,
                                                std::chrono::milliseconds limit = audio_server_time_limit);

// The system's default endpoint of the flow (Windows: GetDefaultAudioEndpoint for the
// eConsole role; here: the server's default sink or source), or the reason there is none.
// Blocking: talks to the sound server, at most `limit`. Never starts a server.
std::expected<AudioEndpoint, std::string> default_audio_endpoint(
    AudioFlow flow, std::chrono::milliseconds limit = audio_server_time_limit);

}  // namespace reelvane::platform
