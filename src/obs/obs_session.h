#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/settings_store.h"
#include "obs/obs_state.h"

namespace reelvane::obs {

inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(30);
inline constexpr std::uint16_t kDefaultObsPort = 4455;

// Where the websocket session goes. The password is handed to the client only.
struct ObsConnectionSettings {
    std::uint16_t port = kDefaultObsPort;
    std::optional<std::string> password;
};

// Port and password, worked out afresh for each attempt: the defaults, then OBS's own
// obs-websocket settings file "plugin_config/obs-websocket/config.json" ("server_port",
// "server_password"; skipped when unreadable or when `obs_folder` is unknown) or, when
// that file is absent, the section [OBSWebSocket] of "global.ini" where OBS Studio 29
// keeps them ("ServerPort", and "ServerPassword" unless "AuthRequired" is false), then
// the settings store's "obs_port" and "obs_password". Keys of the wrong type, text that
// does not parse (nesting past kMaxJsonDepth included) and empty texts change nothing;
// an empty password at the end counts as none.
ObsConnectionSettings obs_connection_settings(const std::optional<std::filesystem::path>& obs_folder,
                                              const nlohmann::json& settings);

// Makes sure `state.obs_client` holds a working client: success at once, without any
// traffic, when one is there; otherwise (no client, or a broken one, which is dropped) a
// new session to "localhost" within `limit`, with the state's client limits, stored in
// the slot. Holds the slot's lock throughout: waits for it while another request runs,
// and makes the attempt, within `limit` in all ("OBS connect: OBS is busy" when the lock
// is not granted in time). The wait for the lock and the attempt end within
// ObsClient::kCancelPoll once `cancel` (may be null) is set or abandon_obs_connect() is
// called. Errors read "OBS connect: <reason>" ("OBS connect: cancelado" for those two);
// nothing is logged.
std::expected<void, std::string> connect_obs(ObsState& state, const SettingsStore& settings,
                                             std::chrono::milliseconds limit = kConnectLimit,
                                             const std::atomic<bool>* cancel = nullptr);

// Ends the connection attempt that connect_obs makes now (one still waiting for the lock
// included), if any, without taking `state.obs_client`'s lock: for a stop that must not
// wait behind an OBS that does not complete the handshake. Later attempts are not
// affected. Never blocks.
void abandon_obs_connect(ObsState& state);

// Gives each request waiting now on the held session at most `grace` more for its answer
// (ObsClient::Waits::shorten), without taking `state.obs_client`'s lock: for a cancel or a
// close that must not wait behind an OBS that has stopped answering. Never blocks on OBS.
void shorten_obs_waits(ObsState& state, std::chrono::milliseconds grace);

}  // namespace reelvane::obs
