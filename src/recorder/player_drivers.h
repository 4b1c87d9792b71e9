#pragma once

#include <expected>
#include <string>

#include "recorder/playback.h"

namespace reelvane::recorder {

// The driver of point-of-view items: one video that follows the item's player through
// the listed rounds, each clip from the round's start less the pre-round time to his
// death or the round's end, with a "POV Recording" chapter file. A cancel stops it early
// with success. Errors: the video name cannot be set, a console command, the demo load,
// StartRecord, ResumeRecord or PauseRecord fails.
std::expected<void, std::string> record_pov(DriverContext& driver);

// The driver of death-analysis items: one video of the seconds before each death of the
// item's player in the listed rounds, seen by the victim, the attacker or both, with a
// "Death Analysis" chapter file. Cancel and errors as for record_pov.
std::expected<void, std::string> record_death_analysis(DriverContext& driver);

}  // namespace reelvane::recorder
