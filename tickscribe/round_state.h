#pragma once

// One round as the analysis records it while the demo plays.

#include <cstdint>
#include <memory>
#include <vector>

#include "output.h"

namespace tickscribe {

struct roundState {
    std::int64_t roundNumber = 0;
    std::int64_t start = 0;          // moved later when a restart is found in the freeze time
    std::int64_t originalStart = 0;  // start before its first move; 0 when never moved
    std::int64_t freezeEnd = 0;
    std::int64_t end = 0;
    std::vector<DeathEntry> deaths;
    int ctScoreStart = 0;
    int tScoreStart = 0;
    int ctScoreEnd = 0;
    int tScoreEnd = 0;
};

// Rounds are shared: the current, live and ended round and the stored list may name one record.
using RoundRef = std::shared_ptr<roundState>;

// Ascending roundNumber.
inline bool lessRoundNumber(const RoundRef& a, const RoundRef& b) { return a->roundNumber < b->roundNumber; }

}  // namespace tickscribe
