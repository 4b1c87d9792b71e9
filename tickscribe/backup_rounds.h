#pragma once

// Removal of rounds that a restored server backup made the demo hold twice.

#include <cstdint>
#include <ostream>
#include <set>
#include <vector>

#include "round_state.h"

namespace tickscribe {

// True when a side switch lies within 1000 ticks of the round (bounds included).
bool isNearSideSwitch(std::int64_t roundStart, std::int64_t roundEnd, const std::set<std::int64_t>& sideSwitchTicks);

// Keeps the rounds of the played timeline, judged from end scores, ticks and side switches, and
// renumbers them 1, 2, 3, ... (the records are shared, so the caller sees the new numbers). Every
// decision is written to log. Fewer than two rounds come back untouched and silently.
std::vector<RoundRef> filterBackupRounds(std::vector<RoundRef> rounds, const std::set<std::int64_t>& sideSwitchTicks,
                                         std::ostream& log);

}  // namespace tickscribe
