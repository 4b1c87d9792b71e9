#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace reelvane {

using MethodResult = std::expected<nlohmann::json, std::string>;

// Runs the recording method named `method` (exact, case-sensitive) with its arguments
// read from `payload`, and yields its value or its error text, which reaches the page
// unchanged. A name no method has fails with "método de grabación desconocido: {}".
//
// Blocks the calling thread until the operation ends; "getServerInfo" and
// "setServerMode" run on the blocking pool and are awaited. Holds no lock of its own.
MethodResult run_recording_method(App& app, obs::ObsState& obs_state, std::string_view method,
                                  const nlohmann::json& payload);

}  // namespace reelvane
