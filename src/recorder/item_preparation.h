#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "game/telnet_session.h"
#include "recorder/job_context.h"

namespace reelvane::recorder {

// What an item's driver starts from.
struct PreparedItem {
    std::string demo_path;
    std::unique_ptr<game::TelnetSession> console;
};

// The first half of one item: the demo (the local path, or fetched from its link), no
// game, HUD program or OBS left from before, the HUD when the setting wants it, the game
// running with its console connected and in front, and OBS running with the profile and
// scene collection of the resolution, connected, recording into the video output folder.
// Sends the item's preparation progress events. Errors: "cancelado" at each step
// boundary and inside the waits once a cancel is requested, or the failing step's text.
// On an error the game, HUD and OBS are left for the queue to close. Blocks throughout.
std::expected<PreparedItem, std::string> prepare(const JobContext& context, const nlohmann::json& item,
                                                 const nlohmann::json& queue_id);

}  // namespace reelvane::recorder
