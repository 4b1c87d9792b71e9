/*
 * Drops rounds that appear twice because a server backup was replayed, in three passes over the
 * rounds sorted by number. The first pass keeps one round per end score. The second compares
 * neighbours for long pauses and falling scores. The third copies the unmarked rounds and
 * renumbers them from 1. Both marking passes write to a shared removed vector, so a round marked
 * in the first pass is skipped as a neighbour in the second.
 */
#include "backup_rounds.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

namespace tickscribe {
namespace {

constexpr std::int64_t kGapThreshold = 3000;  // about 47 seconds
constexpr std::int64_t kSideSwitchTolerance = 1000;
constexpr double kTicksPerSecond = 64.0;

// For example, CT 3 and T 5 give "CT:3-T:5".
std::string scoreKey(const roundState& round) { return fmt::format("CT:{}-T:{}", round.ctScoreEnd, round.tScoreEnd); }

// The next round starts at the score where the current one ended, possibly with sides swapped.
bool startsWhereEnded(const roundState& earlier, const roundState& later) {
    return (later.ctScoreStart == earlier.ctScoreEnd && later.tScoreStart == earlier.tScoreEnd) ||
           (later.tScoreStart == earlier.ctScoreEnd && later.ctScoreStart == earlier.tScoreEnd);
}

// Needs i + 1 < rounds.size(). Scores continue when the next round starts where this one ended, on
// either side, or ends at this one's end with sides swapped, 0-0 excluded. This round must also
// have started where its predecessor ended.
bool scoresContinue(const std::vector<RoundRef>& rounds, std::size_t i) {
    const roundState& current = *rounds[i];
    const roundState& next = *rounds[i + 1];
    const bool swappedEnd = next.tScoreEnd == current.ctScoreEnd && next.ctScoreEnd == current.tScoreEnd &&
                            !(current.ctScoreEnd == 0 && current.tScoreEnd == 0);
    if (!startsWhereEnded(current, next) && !swappedEnd) return false;
    return i == 0 || startsWhereEnded(*rounds[i - 1], current);
}

}  // namespace

// For a round from 5000 to 8000, a switch at 9000 counts because 9000 <= 9000. A switch at 3999
// does not, because the search starts at 4000.
bool isNearSideSwitch(std::int64_t roundStart, std::int64_t roundEnd, const std::set<std::int64_t>& sideSwitchTicks) {
    auto it = sideSwitchTicks.lower_bound(roundStart - kSideSwitchTolerance);
    return it != sideSwitchTicks.end() && *it <= roundEnd + kSideSwitchTolerance;
}

std::vector<RoundRef> filterBackupRounds(std::vector<RoundRef> rounds, const std::set<std::int64_t>& sideSwitchTicks,
                                         std::ostream& log) {
    if (rounds.size() < 2) return rounds;
    // Sorted here as well, so callers may pass rounds in any order.
    std::stable_sort(rounds.begin(), rounds.end(), lessRoundNumber);
    const std::size_t count = rounds.size();
    std::vector<bool> removed(count, false);
    std::size_t removedCount = 0;
    // Marks each index once, so removedCount stays right when both passes hit the same round.
    auto remove = [&](std::size_t position) {
        if (!removed[position]) {
            removed[position] = true;
            ++removedCount;
        }
    };

    // Rounds with the same end score: keep the one that started longest after its predecessor.
    std::map<std::string, std::vector<std::size_t>> scoreGroups;
    for (std::size_t i = 0; i < count; ++i) scoreGroups[scoreKey(*rounds[i])].push_back(i);
    for (const auto& [key, indices] : scoreGroups) {
        if (indices.size() < 2) continue;
        // Index 0 has no predecessor and is skipped. If no gap is positive, the first round of the
        // group is kept. For example, indices {3, 7} with gaps 200 and 4000 keep round 7 and drop
        // round 3.
        std::size_t bestIndex = indices.front();
        std::int64_t maxGap = 0;
        for (std::size_t idx : indices) {
            if (idx == 0) continue;
            const std::int64_t gap = rounds[idx]->start - rounds[idx - 1]->end;
            if (gap > maxGap) {
                bestIndex = idx;
                maxGap = gap;
            }
        }
        for (std::size_t idx : indices) {
            if (idx == bestIndex) continue;
            remove(idx);
            fmt::print(log, "Backup round detectado: {} (score {}) - se conserva {} (mayor gap)\n",
                       rounds[idx]->roundNumber, key, rounds[bestIndex]->roundNumber);
        }
    }

    // Adjacent pairs: long pauses without score continuity, and scores that go backwards.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        // After i+1 is removed, the next pair is skipped, so the round after a removed one is
        // never compared with the one before it.
        if (removed[i] || removed[i + 1]) continue;
        const roundState& current = *rounds[i];
        const roundState& next = *rounds[i + 1];

        // The start from before any restart shift is used, so moving the start forward does not
        // hide a pause.
        const std::int64_t nextStart = next.originalStart != 0 ? next.originalStart : next.start;
        const std::int64_t gap = nextStart - current.end;
        // For example, a next start 4000 ticks after the end is about 62.5 s. It is dropped unless
        // the scores continue.
        if (gap > kGapThreshold && !scoresContinue(rounds, i)) {
            remove(i + 1);
            fmt::print(log, "Backup round por gap temporal: {} (gap {} ticks, ~{:.1f}s)\n", next.roundNumber, gap,
                       static_cast<double>(gap) / kTicksPerSecond);
        }

        const int currentTotalScore = current.ctScoreEnd + current.tScoreEnd;
        const int nextTotalScore = next.ctScoreEnd + next.tScoreEnd;
        const bool isSideSwitch = isNearSideSwitch(current.start, current.end, sideSwitchTicks) ||
                                  isNearSideSwitch(next.start, next.end, sideSwitchTicks);
        const bool actualSideSwitch = current.ctScoreEnd == next.tScoreEnd && current.tScoreEnd == next.ctScoreEnd;
        const bool isPostSideSwitch =
            i > 0 && isNearSideSwitch(rounds[i - 1]->start, rounds[i - 1]->end, sideSwitchTicks);
        // A falling total always drops the next round: 8-5 followed by 7-5 gives 13 then 12. This
        // check runs even if the gap test just dropped the same round, so that round may be logged
        // twice.
        if (nextTotalScore < currentTotalScore) {
            remove(i + 1);
            fmt::print(log, "Backup round por regresión de score total: {} (Total {}->{})\n", next.roundNumber,
                       currentTotalScore, nextTotalScore);
        } else if (!actualSideSwitch && !isSideSwitch && !isPostSideSwitch &&
                   (next.ctScoreEnd < current.ctScoreEnd || next.tScoreEnd < current.tScoreEnd)) {
            remove(i + 1);
            fmt::print(log, "Backup round por regresión de score: {} (CT {}->{}, T {}->{})\n", next.roundNumber,
                       current.ctScoreEnd, next.ctScoreEnd, current.tScoreEnd, next.tScoreEnd);
        }
    }

    std::vector<RoundRef> validRounds;
    validRounds.reserve(count - removedCount);
    for (std::size_t i = 0; i < count; ++i) {
        if (!removed[i]) validRounds.push_back(rounds[i]);
    }
    // The records are shared, so renumbering is visible through every other reference to them.
    for (std::size_t i = 0; i < validRounds.size(); ++i) {
        validRounds[i]->roundNumber = static_cast<std::int64_t>(i) + 1;
    }
    fmt::print(log, "Removidas {} rondas de backup, {} rondas válidas\n", removedCount, validRounds.size());
    return validRounds;
}

}  // namespace tickscribe
