#pragma once

#include <chrono>

namespace reelvane::obs {

// How long OBS may take over the steps of an open obs-websocket session.
struct ObsClientLimits {
    // One request's answer. obs-websocket answers each request the program sends as soon as
    // OBS has taken it in (an output starts or stops after the answer), within milliseconds
    // also beside the game and an encoder at full load. A request left unanswered this long
    // means an OBS that has stopped answering.
    std::chrono::milliseconds answer = std::chrono::seconds(10);
    // The closing handshake when the client is dropped.
    std::chrono::milliseconds close = std::chrono::seconds(2);
};

}  // namespace reelvane::obs
