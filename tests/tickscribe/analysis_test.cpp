/*
 * Tests analyze() and Analyzer with scripted readers in place of real demo parsing. Each Script
 * lists ticks with events: joins, kills, round fires, scores, clans, controller property changes,
 * warmup and stops. scriptedFactory and makeScriptedReader play a script back, and describe()
 * flattens the result into text that is compared exactly, together with the diagnostic log.
 * DemoFile makes an empty temporary file only so that analyze() has a path to open. The cases
 * cover round collection, removal of backup rounds by score regression, match restarts, warmup,
 * truncated and failed reads, renames, SteamID updates and moved round starts.
 */
#include "analysis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analyzer.h"
#include "scripted_reader.h"

namespace tickscribe {
namespace {

using namespace tickscribe::testing;

// The exact line written to the log when the reader stops with kTruncated.
constexpr const char* kTruncatedWarning = "Warning: demo terminó inesperadamente, usando data parcial\n";

// Players as "name|clan|steam|entity", rounds as "key:number start-end victim@tick<killer ...".
std::string describe(const Analysis& analysis) {
    // Players come first, in the analysis order; rounds follow in map order. The expected strings
    // show that StartTick is the freeze-time end, so a round started at 0 with freeze end 640
    // prints "1:1 640-900".
    std::string text;
    for (const PlayerInfo& p : analysis.players) {
        text += fmt::format("{}|{}|{}|{}\n", p.Name, p.Clan, p.SteamID64, p.EntityID);
    }
    for (const auto& [key, round] : analysis.rounds) {
        text += fmt::format("{}:{} {}-{}", key, round.RoundNumber, round.StartTick, round.EndTick);
        for (const DeathEntry& d : round.Deaths) {
            text += fmt::format(" {}@{}<{}", d.victim, d.tick, d.killer.value_or("null"));
        }
        text += "\n";
    }
    return text;
}

// A whole round whose end score is ct:t.
std::vector<Step> scoredRound(std::int64_t start, std::int64_t freezeEnd, std::int64_t end, int ct, int t) {
    // At the end tick both scores come before the round end, and the official end follows 200
    // ticks later. scoredRound(100, 700, 2000, 7, 5) ends with CT 7 and T 5, a total of 12.
    return {{start, Fire::kRoundStart},  {freezeEnd, Fire::kFreezetimeEnd},
            {end, Score{Team::kCT, ct}}, {end, Score{Team::kT, t}},
            {end, Fire::kRoundEnd},      {end + 200, Fire::kRoundEndOfficial}};
}

// Joins the parts in the order given, so the ticks of a concatenated script must already rise from
// part to part.
std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class DemoFile {
public:
    // mkstemp replaces XXXXXX in the buffer and creates a unique empty file. The descriptor is
    // closed at once; only the name is kept.
    DemoFile() {
        std::string pattern = ::testing::TempDir() + "tickscribe_demo_XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = pattern;
    }
    // Removes the file when the test ends.
    ~DemoFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct AnalysisCase {
    std::string name;
    Script script;
    std::string expected;  // describe() of the result
    std::string log;       // everything written to diagnostics
};

// gtest prints the case name in test output instead of a byte dump of the parameter.
void PrintTo(const AnalysisCase& c, std::ostream* os) { *os << c.name; }

class AnalyzeTest : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(AnalyzeTest, CollectsPlayersRoundsAndDeaths) {
    const AnalysisCase& c = GetParam();
    DemoFile demo;
    std::ostringstream log;
    // The factory supplies the events, while analyze() still opens demo.path() itself.
    const auto analysis = analyze(demo.path(), scriptedFactory(c.script), log);
    ASSERT_TRUE(analysis.has_value()) << analysis.error();
    EXPECT_EQ(describe(*analysis), c.expected);
    EXPECT_EQ(log.str(), c.log);
}

// The first number is the ID that kills refer to, and the second is the entity ID that describe()
// prints. Kill gives the victim before the killer, so Kill{"AK-47", 2, 1} prints "bob@700<alice",
// and 0 means no player.
const Join kAlice{1, 5, "alice", 76561197966986733ULL, Team::kCT};
const Join kBob{2, 6, "bob", 76561197960265729ULL, Team::kT};

// In RoundsWithClansScoresAndDeaths, the kill with victim 0 at 720 is dropped, the kill at 950
// still counts, and the kill at 1150 reaches no round. In TeamScoresReachTheFilter, the total
// falls from 12 to 11, so round 2 is a backup and is removed. A match start after two rounds
// restarts the numbering, but after three it does not. Warmup drops round 1, so only round 2
// remains. After a truncation, kills after the round end stay in that round, and a round not yet
// ended is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeTest,
    ::testing::Values(
        AnalysisCase{"NoEvents", {}, "", ""},
        AnalysisCase{"KillsWithoutRounds",
                     {{{0, kAlice}, {0, kBob}, {500, Kill{"AK-47", 2, 1}}}},
                     "alice||76561197966986733|5\nbob||76561197960265729|6\n",
                     ""},
        AnalysisCase{"RoundsWithClansScoresAndDeaths",
                     {{{0, kAlice},
                       {0, kBob},
                       {0, Clan{Team::kCT, "Team <A> & co"}},
                       {0, Fire::kRoundStart},
                       {640, Fire::kFreezetimeEnd},
                       {700, Kill{"AK-47", 2, 1}},
                       {710, Kill{"World", 1, 0}},
                       {720, Kill{"M4A1", 0, 1}},
                       {900, Score{Team::kCT, 1}},
                       {900, Fire::kRoundEnd},
                       {950, Kill{"Knife", 1, 2}},
                       {1100, Fire::kRoundEndOfficial},
                       {1150, Kill{"Knife", 2, 1}},
                       {1200, Fire::kRoundStart},
                       {1900, Fire::kFreezetimeEnd},
                       {3900, Score{Team::kCT, 2}},
                       {4000, Fire::kRoundEnd},
                       {4200, Fire::kRoundEndOfficial}}},
                     "alice|Team <A> & co|76561197966986733|5\nbob||76561197960265729|6\n"
                     "1:1 640-900 bob@700<alice alice@710<null alice@950<bob\n"
                     "2:2 1900-4000\n",
                     "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        AnalysisCase{"TeamScoresReachTheFilter",
                     {concat({scoredRound(100, 700, 2000, 7, 5), scoredRound(2300, 2900, 4000, 6, 5)})},
                     "1:1 700-2000\n",
                     "Backup round por regresión de score total: 2 (Total 12->11)\n"
                     "Removidas 1 rondas de backup, 1 rondas válidas\n"},
        AnalysisCase{"MatchStartAfterTwoRoundsRestartsNumbering",
                     {concat({{{0, kAlice}, {0, kBob}},
                              scoredRound(100, 700, 1000, 1, 0),
                              scoredRound(1300, 1900, 2200, 2, 0),
                              {{2500, Fire::kMatchStart}, {2600, Kill{"AK-47", 2, 1}}},
                              scoredRound(3000, 3600, 4000, 0, 1)})},
                     "alice||76561197966986733|5\nbob||76561197960265729|6\n"
                     "1:1 3600-4000\n",
                     ""},
        AnalysisCase{"MatchStartAfterThreeRoundsChangesNothing",
                     {concat({scoredRound(100, 700, 1000, 1, 0),
                              scoredRound(1300, 1900, 2200, 2, 0),
                              scoredRound(2500, 3100, 3400, 3, 0),
                              {{3700, Fire::kMatchStart}},
                              scoredRound(4000, 4600, 5000, 4, 0)})},
                     "1:1 700-1000\n2:2 1900-2200\n3:3 3100-3400\n4:4 4600-5000\n",
                     "Removidas 0 rondas de backup, 4 rondas válidas\n"},
        AnalysisCase{"KillsAfterClearingMatchStartReachNoRound",
                     {concat({{{0, kAlice},
                               {0, kBob},
                               {100, Fire::kRoundStart},
                               {200, Fire::kMatchStart},
                               {300, Kill{"AK-47", 2, 1}}},
                              scoredRound(1000, 1600, 2000, 1, 0)})},
                     "alice||76561197966986733|5\nbob||76561197960265729|6\n1:1 1600-2000\n",
                     ""},
        AnalysisCase{"WarmupCountsRoundStartsOnly",
                     {concat({{{0, Warmup{true}}},
                              scoredRound(100, 700, 1000, 1, 0),
                              {{1500, Warmup{false}}},
                              scoredRound(2000, 2600, 3000, 1, 0)})},
                     "2:2 2600-3000\n",
                     ""},
        AnalysisCase{"TruncatedAfterRoundEnd",
                     {concat({{{0, kAlice}, {0, kBob}},
                              scoredRound(100, 700, 1000, 1, 0),
                              {{1300, Fire::kRoundStart},
                               {1900, Fire::kFreezetimeEnd},
                               {2000, Kill{"AK-47", 2, 1}},
                               {2500, Score{Team::kCT, 2}},
                               {2500, Fire::kRoundEnd},
                               {2500, Kill{"AK-47", 1, 2}},
                               {2600, Kill{"Knife", 2, 1}},
                               {2600, Stop{demo::ReadStatus::kTruncated, "unexpected EOF"}},
                               {2700, Kill{"Knife", 1, 2}}}})},
                     "alice||76561197966986733|5\nbob||76561197960265729|6\n"
                     "1:1 700-1000\n2:2 1900-2500 bob@2000<alice alice@2500<bob\n",
                     std::string(kTruncatedWarning) + "Removidas 0 rondas de backup, 2 rondas válidas\n"},
        AnalysisCase{"TruncatedBeforeRoundEnd",
                     {concat({scoredRound(100, 700, 1000, 1, 0),
                              {{1300, Fire::kRoundStart}, {1400, Stop{demo::ReadStatus::kTruncated, "cut short"}}}})},
                     "1:1 700-1000\n",
                     kTruncatedWarning},
        AnalysisCase{"RenamedPlayerKeepsOldEntry",
                     {{{0, kAlice},
                       {0, kBob},
                       {0, CreateController{5}},
                       {800, Kill{"AK-47", 1, 2}},
                       {900, Change{5, "m_iszPlayerName", std::string("alice2")}},
                       {950, Change{5, "m_iszPlayerName", std::string()}},
                       {1000, Kill{"AK-47", 2, 1}}}},
                     "alice||76561197966986733|5\nalice2||76561197966986733|5\n"
                     "bob||76561197960265729|6\n",
                     ""},
        AnalysisCase{"RenameWithoutControllerClassIsIgnored",
                     {{{0, kAlice},
                       {0, CreateController{5}},
                       {900, Change{5, "m_iszPlayerName", std::string("alice2")}},
                       {1000, Kill{"World", 1, 0}}},
                      ControllerClass::kAbsent},
                     "alice||76561197966986733|5\n",
                     ""},
        AnalysisCase{"RenameGoesToFirstParticipantWithTheEntityID",
                     {{{0, Join{1, 7, "first", 1}},
                       {0, Join{2, 7, "second", 2}},
                       {0, CreateController{7}},
                       {10, Change{7, "m_iszPlayerName", std::string("renamed")}},
                       {20, Kill{"AK-47", 1, 2}}}},
                     "renamed||1|7\nsecond||2|7\n",
                     ""},
        AnalysisCase{"UpdateForUnknownControllerIsIgnored",
                     {{{0, kAlice},
                       {0, CreateController{9}},
                       {10, Change{9, "m_iszPlayerName", std::string("ghost")}},
                       {11, Change{9, "m_steamID", std::uint64_t{5}}},
                       {20, Kill{"World", 1, 0}}}},
                     "alice||76561197966986733|5\n",
                     ""},
        AnalysisCase{"DuplicateNamesCollapseToLastSeen",
                     {{{0, Join{1, 5, "dup", 11, Team::kCT}},
                       {0, Join{2, 6, "dup", 22, Team::kT}},
                       {0, Clan{Team::kT, "Tclan"}},
                       {100, Kill{"AK-47", 2, 1}}}},
                     "dup|Tclan|22|6\n",
                     ""}),
    [](const ::testing::TestParamInfo<AnalysisCase>& info) { return info.param.name; });

// A value for m_steamID, and the SteamID expected afterwards. 42 is the value from the join, kept
// when the update is refused.
struct SteamIDCase {
    std::string name;
    demo::PropertyValue value;
    std::uint64_t expected;
};

void PrintTo(const SteamIDCase& c, std::ostream* os) { *os << c.name; }

class SteamIDUpdateTest : public ::testing::TestWithParam<SteamIDCase> {};

// Only a nonzero number, or text that parses fully into one unsigned 64-bit value, replaces 42.
// "000", "-5", "7656x", 2^64, empty text and no value all keep it.
TEST_P(SteamIDUpdateTest, AppliesOnlyValidIDs) {
    const SteamIDCase& c = GetParam();
    DemoFile demo;
    std::ostringstream log;
    const Script script{{{0, Join{1, 5, "alice", 42}},
                         {0, CreateController{5}},
                         {10, Change{5, "m_steamID", c.value}},
                         {20, Kill{"World", 1, 0}}}};
    const auto analysis = analyze(demo.path(), scriptedFactory(script), log);
    ASSERT_TRUE(analysis.has_value()) << analysis.error();
    ASSERT_EQ(analysis->players.size(), 1u);
    EXPECT_EQ(analysis->players[0].SteamID64, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SteamIDUpdateTest,
    ::testing::Values(
        SteamIDCase{"Number", std::uint64_t{18446744073709551615ULL}, 18446744073709551615ULL},
        SteamIDCase{"Text", std::string("76561197966986733"), 76561197966986733ULL},
        SteamIDCase{"Empty", std::string(), 42}, SteamIDCase{"ZeroText", std::string("0"), 42},
        SteamIDCase{"ZeroNumber", std::uint64_t{0}, 42}, SteamIDCase{"PaddedZero", std::string("000"), 42},
        SteamIDCase{"Junk", std::string("STEAM_1:0:1"), 42}, SteamIDCase{"TrailingJunk", std::string("7656x"), 42},
        SteamIDCase{"Negative", std::string("-5"), 42},
        SteamIDCase{"TooLarge", std::string("18446744073709551616"), 42}, SteamIDCase{"NoValue", std::monostate{}, 42}),
    [](const ::testing::TestParamInfo<SteamIDCase>& info) { return info.param.name; });

// The error names the path and the system message, and nothing is logged.
TEST(AnalyzeFailureTest, MissingDemoFile) {
    std::ostringstream log;
    const std::string path = ::testing::TempDir() + "no_such_dir/match.dem";
    const auto analysis = analyze(path, scriptedFactory({}), log);
    ASSERT_FALSE(analysis.has_value());
    EXPECT_EQ(analysis.error(), "Error opening demo file: " + path + ": No such file or directory");
    EXPECT_EQ(log.str(), "");
}

// A kFailed stop turns the whole analysis into an error, even after a complete round. kTruncated,
// by contrast, keeps the partial data.
TEST(AnalyzeFailureTest, ReaderErrorIsParsingError) {
    DemoFile demo;
    std::ostringstream log;
    const Script script{
        concat({scoredRound(100, 700, 1000, 1, 0), {{1100, Stop{demo::ReadStatus::kFailed, "bad packet"}}}})};
    const auto analysis = analyze(demo.path(), scriptedFactory(script), log);
    ASSERT_FALSE(analysis.has_value());
    EXPECT_EQ(analysis.error(), "Error parsing demo: bad packet");
    EXPECT_EQ(log.str(), "");
}

// Restart detection, seen on the stored round's start ticks.
struct RestartCase {
    std::string name;
    // The tick of the kRoundStart fire.
    std::int64_t roundStart;
    std::vector<Step> kills;  // between the round start and the freeze-time end
    std::int64_t freezeEnd;
    // The start expected on the stored round after detection.
    std::int64_t start;
    // The expected originalStart. It stays 0 when no restart moved the start.
    std::int64_t originalStart;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

// Makes `count` identical kills at one tick, with player 1 as both victim and killer.
std::vector<Step> worldSelfKills(std::int64_t tick, int count, std::string weapon = "World") {
    return std::vector<Step>(static_cast<std::size_t>(count), Step{tick, Kill{weapon, 1, 1}});
}

class RestartDetectionTest : public ::testing::TestWithParam<RestartCase> {};

// Drives Analyzer directly to read stored round fields that analyze() does not return. The round
// ends 5000 ticks after the freeze end.
TEST_P(RestartDetectionTest, MovesRoundStart) {
    const RestartCase& c = GetParam();
    Script script{concat({{{0, Join{1, 5, "a"}}, {0, Join{2, 6, "b"}}},
                          {{c.roundStart, Fire::kRoundStart}},
                          c.kills,
                          {{c.freezeEnd, Fire::kFreezetimeEnd},
                           {c.freezeEnd + 5000, Fire::kRoundEnd},
                           {c.freezeEnd + 5200, Fire::kRoundEndOfficial}}})};
    auto reader = makeScriptedReader(std::move(script));
    Analyzer analyzer(*reader);
    // The script must play through to kComplete before the rounds are read.
    ASSERT_EQ(reader->read_to_end().status, demo::ReadStatus::kComplete);
    ASSERT_EQ(analyzer.rounds().size(), 1u);
    const roundState& round = *analyzer.rounds()[0];
    EXPECT_EQ(round.start, c.start);
    EXPECT_EQ(round.originalStart, c.originalStart);
    EXPECT_EQ(round.freezeEnd, c.freezeEnd);
}

// At least four World kills at one tick, strictly after the round start and before the freeze end,
// with the same victim and killer (0 counts), move the start to the larger of that tick and
// freezeEnd - 1280. Five at 3000 with freeze end 5000 give 3720; with freeze end 3500 they give
// 3000. The largest count wins, and ties go to the earliest tick, so 2000 becomes 2220. A round
// started at 0 gets start 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestartDetectionTest,
    ::testing::Values(RestartCase{"FiveAt3000LateFreezeEnd", 100, worldSelfKills(3000, 5), 5000, 3720, 100},
                      RestartCase{"FiveAt3000EarlyFreezeEnd", 100, worldSelfKills(3000, 5), 3500, 3000, 100},
                      RestartCase{"ThreeIsNoRestart", 100, worldSelfKills(3000, 3), 5000, 100, 0},
                      RestartCase{"LargestCountWins", 100, concat({worldSelfKills(2000, 4), worldSelfKills(2600, 6)}),
                                  3500, 2600, 100},
                      RestartCase{"EqualCountsEarliestWins", 100,
                                  concat({worldSelfKills(2600, 5), worldSelfKills(2000, 5)}), 3500, 2220, 100},
                      RestartCase{"OtherWeaponIsNoRestart", 100, worldSelfKills(3000, 5, "AK-47"), 5000, 100, 0},
                      RestartCase{"KilledByOtherIsNoRestart", 100,
                                  std::vector<Step>(5, Step{3000, Kill{"World", 1, 2}}), 5000, 100, 0},
                      RestartCase{"WorldKillWithoutPlayersCounts", 100,
                                  std::vector<Step>(4, Step{3000, Kill{"World", 0, 0}}), 3500, 3000, 100},
                      RestartCase{"KillsBeforeRoundStartDoNotCount", 100, worldSelfKills(50, 5), 3500, 100, 0},
                      RestartCase{"KillsAtFreezeEndDoNotCount", 100, worldSelfKills(3500, 5), 3500, 100, 0},
                      RestartCase{"FirstRoundAtTickZeroStartsAt1", 0, {}, 640, 1, 0}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

// A freeze end that arrives during warmup is ignored. freezeEnd stays 0, and the start stays 100
// despite five World self-kills.
TEST(RestartDetectionTest, FreezeEndDuringWarmupIsIgnored) {
    Script script{concat({{{0, Join{1, 5, "a"}}, {100, Fire::kRoundStart}},
                          worldSelfKills(3000, 5),
                          {{3400, Warmup{true}},
                           {3500, Fire::kFreezetimeEnd},
                           {3600, Warmup{false}},
                           {8000, Fire::kRoundEnd},
                           {8200, Fire::kRoundEndOfficial}}})};
    auto reader = makeScriptedReader(std::move(script));
    Analyzer analyzer(*reader);
    reader->read_to_end();
    ASSERT_EQ(analyzer.rounds().size(), 1u);
    EXPECT_EQ(analyzer.rounds()[0]->start, 100);
    EXPECT_EQ(analyzer.rounds()[0]->freezeEnd, 0);
}

}  // namespace
}  // namespace tickscribe
