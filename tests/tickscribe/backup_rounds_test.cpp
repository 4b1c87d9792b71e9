/*
 * Drives filterBackupRounds with hand-built round timelines and checks which rounds survive, in
 * what order, how they are renumbered, and the exact log text written. A separate test probes the
 * tick window of isNearSideSwitch. Each case lists rounds as plain R rows. The parameterized test
 * turns these rows into shared roundState objects and indexes them by their original number, so
 * results are matched by identity. The cases cover the same-score duplicate rule, the gap rule
 * with its score-continuity exceptions, total and per-side score regressions, and how side-switch
 * ticks quiet the per-side check.
 */
#include "backup_rounds.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tickscribe {
namespace {

// One round as a case writes it: its number, its tick span, the CT and T scores at start and at
// end, and an optional originalStart.
struct R {
    std::int64_t number;
    std::int64_t start;
    std::int64_t end;
    int ctStart, tStart, ctEnd, tEnd;
    // Stays 0 in every case but GapMeasuredFromOriginalStart. There, 6000 puts round 2 only 1000
    // ticks after round 1 ends at 5000, instead of the 4000 its start of 9000 would give, so the
    // round is kept.
    std::int64_t originalStart = 0;
};

struct FilterCase {
    std::string name;
    std::vector<R> rounds;  // in the order given to the filter
    // Ticks treated as side switches; a per-side score drop close enough to one of them is
    // expected to survive.
    std::set<std::int64_t> sideSwitchTicks;
    std::vector<std::int64_t> kept;  // numbers before renumbering, in the returned order
    // Exact text expected in the log stream; empty when the filter writes nothing.
    std::string log;
};

// Lets gtest print a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// Rounds 1..8 of 5000 ticks; 3 and 7 both end CT:5-T:3; side switches keep the per-side rule
// quiet where the sides trade scores.
std::vector<R> sameScoreRounds(std::int64_t round7Gap) {
    // Round 3 always starts 400 ticks after round 2 ends at 11400. Passing 9000 makes round 7's
    // gap after round 6 (ending at 33000) the larger one; passing 400 makes the two gaps equal.
    const std::int64_t r7 = 33000 + round7Gap;
    return {
        {1, 1000, 6000, 0, 0, 1, 0},    {2, 6400, 11400, 1, 0, 2, 0},           {3, 11800, 16800, 2, 0, 5, 3},
        {4, 17200, 22200, 5, 3, 4, 4},  {5, 22600, 27600, 4, 4, 3, 5},          {6, 28000, 33000, 3, 5, 2, 6},
        {7, r7, r7 + 5000, 2, 6, 5, 3}, {8, r7 + 5400, r7 + 10400, 5, 3, 6, 3},
    };
}

// Same-score pairs, as the cases expect: the round with the larger gap before it stays (9000 beats
// 400), and equal gaps keep the earlier round. When neither gap is positive (0 and -1000), the
// first of the pair stays.
class FilterBackupRoundsTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterBackupRoundsTest, KeepsPlayedTimeline) {
    const FilterCase& c = GetParam();
    std::vector<RoundRef> input;
    // Keyed by the original number, captured before the filter renumbers the rounds in place.
    std::map<std::int64_t, RoundRef> byNumber;
    for (const R& r : c.rounds) {
        auto round = std::make_shared<roundState>();
        round->roundNumber = r.number;
        round->start = r.start;
        round->end = r.end;
        round->originalStart = r.originalStart;
        round->ctScoreStart = r.ctStart;
        round->tScoreStart = r.tStart;
        round->ctScoreEnd = r.ctEnd;
        round->tScoreEnd = r.tEnd;
        input.push_back(round);
        byNumber[r.number] = round;
    }
    std::ostringstream log;
    const std::vector<RoundRef> kept = filterBackupRounds(input, c.sideSwitchTicks, log);

    ASSERT_EQ(kept.size(), c.kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Compares pointers, so the filter must hand back the very round objects it was given, in
        // start order, not copies.
        EXPECT_EQ(kept[i], byNumber.at(c.kept[i])) << "position " << i;
        // Renumbering to 1..n is only checked with two or more rounds; SingleRoundUntouched
        // expects a lone round to keep number 2 and nothing logged.
        if (c.rounds.size() >= 2) {
            EXPECT_EQ(kept[i]->roundNumber, static_cast<std::int64_t>(i) + 1);
        }
    }
    EXPECT_EQ(log.str(), c.log);
}

// A gap is the next round's start (or originalStart) minus the previous round's end:
// 8000-5000=3000 keeps round 2, while 8001 drops it. The logged seconds equal ticks divided by 64
// (3001 gives ~46.9, 4000 gives 62.5). TotalRegression drops round 2 because 7+5=12 falls to
// 6+5=11. PerSideRegression keeps the total at 12 but T falls from 5 to 4. A switch at 6000 spares
// that round, while 10001, more than 1000 ticks past its last tick 9000, does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterBackupRoundsTest,
    ::testing::Values(
        FilterCase{"SingleRoundUntouched", {{2, 100, 900, 0, 0, 1, 0}}, {}, {2}, ""},
        FilterCase{"SortedAndRenumbered",
                   {{5, 6000, 9000, 1, 0, 2, 0}, {3, 1000, 5000, 0, 0, 1, 0}},
                   {},
                   {3, 5},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"SameScoreLongerGapWins",
                   sameScoreRounds(9000),
                   {17200, 22600, 28000, 42000},
                   {1, 2, 4, 5, 6, 7, 8},
                   "Backup round detectado: 3 (score CT:5-T:3) - se conserva 7 (mayor gap)\n"
                   "Removidas 1 rondas de backup, 7 rondas válidas\n"},
        FilterCase{"SameScoreEqualGapsEarlierWins",
                   sameScoreRounds(400),
                   {17200, 22600, 28000, 33400},
                   {1, 2, 3, 4, 5, 6, 8},
                   "Backup round detectado: 7 (score CT:5-T:3) - se conserva 3 (mayor gap)\n"
                   "Removidas 1 rondas de backup, 7 rondas válidas\n"},
        FilterCase{"SameScoreNoPositiveGapFirstStays",
                   {{1, 1000, 5000, 0, 0, 1, 0}, {2, 5000, 9000, 1, 0, 2, 0}, {3, 8000, 12000, 2, 0, 2, 0}},
                   {},
                   {1, 2},
                   "Backup round detectado: 3 (score CT:2-T:0) - se conserva 2 (mayor gap)\n"
                   "Removidas 1 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"GapOf3000IsNoPause",
                   {{1, 1000, 5000, 0, 0, 1, 0}, {2, 8000, 9000, 5, 5, 2, 0}},
                   {},
                   {1, 2},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"GapOf3001WithoutContinuity",
                   {{1, 1000, 5000, 0, 0, 1, 0}, {2, 8001, 9000, 5, 5, 2, 0}},
                   {},
                   {1},
                   "Backup round por gap temporal: 2 (gap 3001 ticks, ~46.9s)\n"
                   "Removidas 1 rondas de backup, 1 rondas válidas\n"},
        FilterCase{"GapMeasuredFromOriginalStart",
                   {{1, 1000, 5000, 0, 0, 1, 0}, {2, 9000, 12000, 5, 5, 2, 0, 6000}},
                   {},
                   {1, 2},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"GapWithSwappedStartScores",
                   {{1, 1000, 5000, 0, 0, 7, 5}, {2, 10000, 12000, 5, 7, 6, 7}},
                   {5000},
                   {1, 2},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"GapWithSwappedEndScores",
                   {{1, 1000, 5000, 0, 0, 7, 5}, {2, 10000, 12000, 0, 0, 5, 7}},
                   {},
                   {1, 2},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"GapContinuityAlsoNeedsPrevious",
                   {{1, 1000, 2000, 0, 0, 1, 0}, {2, 2100, 3000, 3, 3, 2, 0}, {3, 7000, 8000, 2, 0, 3, 0}},
                   {},
                   {1, 2},
                   "Backup round por gap temporal: 3 (gap 4000 ticks, ~62.5s)\n"
                   "Removidas 1 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"TotalRegression",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 5100, 9000, 7, 5, 6, 5}},
                   {},
                   {1},
                   "Backup round por regresión de score total: 2 (Total 12->11)\n"
                   "Removidas 1 rondas de backup, 1 rondas válidas\n"},
        FilterCase{"PerSideRegression",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 5100, 9000, 7, 5, 8, 4}},
                   {},
                   {1},
                   "Backup round por regresión de score: 2 (CT 7->8, T 5->4)\n"
                   "Removidas 1 rondas de backup, 1 rondas válidas\n"},
        FilterCase{"PerSideRegressionSwitchFarAway",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 5100, 9000, 7, 5, 8, 4}},
                   {10001},
                   {1},
                   "Backup round por regresión de score: 2 (CT 7->8, T 5->4)\n"
                   "Removidas 1 rondas de backup, 1 rondas válidas\n"},
        FilterCase{"PerSideRegressionAtSideSwitch",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 5100, 9000, 7, 5, 8, 4}},
                   {6000},
                   {1, 2},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"PerSideRegressionAfterSideSwitch",
                   {{1, 1000, 2000, 0, 0, 1, 0}, {2, 10000, 11000, 1, 0, 7, 5}, {3, 11100, 12000, 7, 5, 8, 4}},
                   {1500},
                   {1, 2, 3},
                   "Removidas 0 rondas de backup, 3 rondas válidas\n"},
        FilterCase{"SwappedScoresKept",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 5100, 9000, 7, 5, 5, 7}},
                   {},
                   {1, 2},
                   "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        FilterCase{"ReportedTwiceCountedOnce",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 10000, 12000, 0, 0, 6, 5}},
                   {},
                   {1},
                   "Backup round por gap temporal: 2 (gap 5000 ticks, ~78.1s)\n"
                   "Backup round por regresión de score total: 2 (Total 12->11)\n"
                   "Removidas 1 rondas de backup, 1 rondas válidas\n"},
        FilterCase{"RoundAfterRemovedOneIsNotCompared",
                   {{1, 1000, 5000, 6, 5, 7, 5}, {2, 5100, 9000, 7, 5, 6, 5}, {3, 9100, 12000, 6, 5, 6, 6}},
                   {},
                   {1, 3},
                   "Backup round por regresión de score total: 2 (Total 12->11)\n"
                   "Removidas 1 rondas de backup, 2 rondas válidas\n"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// With a switch at 4000, a span starting at 5000 or ending at 3000 still counts but 5001 or 2999
// does not, so the margin is exactly 1000 ticks on each side, bounds included; an empty set never
// matches.
TEST(IsNearSideSwitchTest, BoundsIncluded) {
    const std::set<std::int64_t> ticks{4000};
    EXPECT_TRUE(isNearSideSwitch(5000, 6000, ticks));
    EXPECT_TRUE(isNearSideSwitch(1000, 3000, ticks));
    EXPECT_FALSE(isNearSideSwitch(5001, 6000, ticks));
    EXPECT_FALSE(isNearSideSwitch(1000, 2999, ticks));
    EXPECT_FALSE(isNearSideSwitch(1000, 6000, {}));
}

}  // namespace
}  // namespace tickscribe
