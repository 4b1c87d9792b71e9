#pragma once

#include <expected>
#include <string>

#include "recorder/playback.h"

namespace reelvane::recorder {

// The driver of round items: one video of the round from each console-targetable player's
// point of view in turn, every clip from the window's start to the round's end or the
// player's death, with a chapter line per player. A cancel stops it early with success.
// Errors: the video name cannot be set, a console command, the demo load, StartRecord,
// ResumeRecord or PauseRecord fails.
std::expected<void, std::string> record_round(DriverContext& driver);

}  // namespace reelvane::recorder
