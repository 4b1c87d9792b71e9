// Job items, progress payloads, the round driver's clip plan and video names, spectate
// rules and chapter times, read from item JSON as the page sends it.
#include <gtest/gtest.h>

#include <limits>

#include "recorder/job_events.h"
#include "recorder/job_items.h"
#include "recorder/player_plans.h"
#include "recorder/round_plan.h"
#include "recorder/spectate.h"
#include "recorder/video_names.h"
#include "scratch_dir.h"
#include "webview/memory_shell.h"

namespace reelvane::recorder {
namespace {

using nlohmann::json;
using testing_support::ScratchDir;
using testing_support::write_file;

// Ends of the 64-bit range, used to check that item values and tick arithmetic saturate instead of
// wrapping.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// item_int takes a value only when it is a JSON integer within int64: strings, fractions,
// booleans, null, a missing key and a non-object item give 0, and 9223372036854775808, one past
// kMax, gives 0 rather than wrapping, while kMin itself fits.
TEST(JobItems, ItemIntTakesOnlyIntegersThatFit) {
    const struct {
        const char* item;
        std::int64_t value;
    } cases[] = {
        {R"({"start_minute": 2})", 2},
        {R"({"start_minute": -3})", -3},
        {R"({"start_minute": "2"})", 0},
        {R"({"start_minute": 2.5})", 0},
        {R"({"start_minute": true})", 0},
        {R"({"start_minute": null})", 0},
        {R"({})", 0},
        {R"([1, 2])", 0},
        {R"({"start_minute": 9223372036854775807})", kMax},
        {R"({"start_minute": 9223372036854775808})", 0},
        {R"({"start_minute": -9223372036854775808})", kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(item_int(json::parse(c.item), "start_minute"), c.value) << c.item;
}

TEST(JobItems, DemoSourceAndNames) {
    // A link counts only as a non-empty string other than "downloaded"; any other value gives
    // nothing.
    EXPECT_EQ(item_demo_link(json::parse(R"({"demo_link": "downloaded"})")), std::nullopt);
    EXPECT_EQ(item_demo_link(json::parse(R"({"demo_link": 5})")), std::nullopt);
    EXPECT_EQ(item_demo_link(json::parse(R"({"demo_link": ""})")), std::nullopt);
    EXPECT_EQ(item_demo_link(json::parse(R"({"demo_link": "https://x/y.7z"})")), "https://x/y.7z");
    // demo_file wins when it is a string, otherwise demo is used, and a non-object item gives
    // empty text.
    EXPECT_EQ(item_demo_path(json::parse(R"({"demo_file": "C:\\d\\a.dem", "demo": "b"})")), "C:\\d\\a.dem");
    EXPECT_EQ(item_demo_path(json::parse(R"({"demo_file": 3, "demo": "b.dem"})")), "b.dem");
    EXPECT_EQ(item_demo_path(json::parse(R"(7)")), "");
    // The custom name is trimmed of surrounding white space, including the ideographic space
    // U+3000 and a tab; a name of spaces only gives nothing.
    EXPECT_EQ(item_custom_name(json::parse("{\"custom_filename\": \"\\u3000 final\\t\"}")), "final");
    EXPECT_EQ(item_custom_name(json::parse(R"({"custom_filename": "   "})")), std::nullopt);
    // Any JSON value under queue_id is returned as it stands, and a non-object item gives null.
    EXPECT_EQ(item_queue_id(json::parse(R"({"queue_id": {"a": [1]}})")), json::parse(R"({"a": [1]})"));
    EXPECT_EQ(item_queue_id(json::parse(R"("x")")), json(nullptr));
}

// Each result clamps at the end it passes: 0 minus kMin would be kMax + 1, so it gives kMax, and
// kMax times 64 and -kMax times 64 clamp to kMax and kMin.
TEST(JobItems, SaturatingArithmetic) {
    EXPECT_EQ(sat_add(kMax, 1), kMax);
    EXPECT_EQ(sat_add(kMin, -1), kMin);
    EXPECT_EQ(sat_sub(kMin, 1), kMin);
    EXPECT_EQ(sat_sub(0, kMin), kMax);
    EXPECT_EQ(sat_mul(kMax, 64), kMax);
    EXPECT_EQ(sat_mul(kMin, 60), kMin);
    EXPECT_EQ(sat_mul(-kMax, 64), kMin);
}

TEST(JobEvents, PayloadsAreWrittenInByteOrder) {
    webview::MemoryShell shell{webview::PermissionSet{}};
    emit_recording_progress(shell, nullptr, 1, 7, 0, "init", "preparingRecordingRemaining",
                            "Preparing recording, 1 remaining", json{{"remaining", 1}});
    emit_round_progress(shell, 12, 80, "recordingRound", "Recording round 2/3", json::object(), 2, 3);
    emit_item_complete(shell, json::parse(R"({"k": 1})"));
    emit_item_error(shell, nullptr, "cancelado");
    emit_workshop_tools_missing(shell);
    emit_queue_end(shell, QueueEnd::Complete);
    emit_queue_end(shell, QueueEnd::Cancelled);

    const auto& events = shell.emitted();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].name, "recording:progress");
    // Keys appear in byte order of their names (current before message, queueId before stepId),
    // and a null queue id is written as null.
    EXPECT_EQ(events[0].payload_text,
              R"({"current":1,"message":"Preparing recording, 1 remaining","messageKey":"preparingRecordingRemaining",)"
              R"("messageParams":{"remaining":1},"progress":0,"queueId":null,"stepId":"init","total":7})");
    // The round payload carries the round as both current and currentRound and the round count as
    // both total and totalRounds, with the fixed stepId recording_round and the given queue id 12.
    EXPECT_EQ(events[1].payload_text,
              R"({"current":2,"currentRound":2,"message":"Recording round 2/3","messageKey":"recordingRound",)"
              R"("messageParams":{},"progress":80,"queueId":12,"stepId":"recording_round","total":3,"totalRounds":3})");
    EXPECT_EQ(events[2].name, "recording:item-complete");
    EXPECT_EQ(events[2].payload_text, R"({"queueId":{"k":1}})");
    EXPECT_EQ(events[3].payload_text, R"({"message":"cancelado","queueId":null})");
    EXPECT_EQ(events[4].payload_text,
              R"({"message":"CS2 Workshop Tools not installed","messageKey":"workshopToolsMissing"})");
    EXPECT_EQ(events[5].name, "recording:complete");
    // Each queue end has its own event name and an empty object as its payload.
    EXPECT_EQ(events[5].payload_text, "{}");
    EXPECT_EQ(events[6].name, "recording:cancelled");
}

// At 64 ticks per second a pre-round time of 5 s is 320 ticks, so start tick 1000 gives 680; with
// no end tick the end is the start tick plus 7680 (120 s), and a start below 1 becomes 1, so 200 -
// 320 gives 1.
TEST(RoundPlan, ClipWindow) {
    const struct {
        const char* item;
        double pre_round;
        std::int64_t start, end;
    } cases[] = {
        {R"({"round_data": {"start_tick": 1000, "end_tick": 9000}})", 5, 680, 9000},
        {R"({"round_data": {"start_tick": 1}})", 30, 1, 7681},
        {R"({"round_data": {"start_tick": 200, "end_tick": 900}})", 5, 1, 900},
        {R"({"round_data": {"start_tick": "1000", "end_tick": 9000.5}})", 0, 1, 7681},
        {R"([])", 5, 1, 7681},
        {R"({"round_data": [1000]})", 5, 1, 7681},
        // Custom time: start clock 1:40, end clock 0:30.
        {R"({"round_data": {"start_tick": 10000, "end_tick": 20000}, "use_custom_time": true,
             "start_minute": 1, "start_second": 40, "end_minute": 0, "end_second": 30})",
         5, 10960, 15440},
        // 1:55 and 0:00: the default start with the pre-round time, and the round's end.
        {R"({"round_data": {"start_tick": 10000, "end_tick": 20000}, "use_custom_time": true,
             "start_minute": 1, "start_second": 55})",
         5, 9680, 20000},
        // 2:10 is 15 s before the round's start; below tick 2 it becomes 1.
        {R"({"round_data": {"start_tick": 10000, "end_tick": 20000}, "use_custom_time": true,
             "start_minute": 2, "start_second": 10})",
         5, 9040, 20000},
        {R"({"round_data": {"start_tick": 500}, "use_custom_time": true, "start_minute": 2, "start_second": 10})", 0, 1,
         8180},
        // Only the boolean true turns the clock on.
        {R"({"round_data": {"start_tick": 10000, "end_tick": 20000}, "use_custom_time": 1,
             "start_minute": 1, "start_second": 40})",
         0, 10000, 20000},
        // Values at the ends of the range saturate instead of wrapping.
        {R"({"round_data": {"start_tick": 9223372036854775807}})", 0, kMax, kMax},
        {R"({"round_data": {"start_tick": 10000, "end_tick": 20000}, "use_custom_time": true,
             "start_minute": -9223372036854775808, "end_minute": 9223372036854775807})",
         0, kMax, kMin + 10000},
        {R"({"round_data": {"start_tick": -9223372036854775808}})", 1e300, 1, kMin + 7680},
    };
    // The custom clock reads 1:55 at the round's start: 1:40 is 15 s in, 10000 + 960 = 10960, and
    // 0:30 is 85 s in, 10000 + 5440 = 15440; no pre-round time is taken from a custom start, and
    // only the boolean true turns the clock on.
    for (const auto& c : cases) {
        // A start tick that is not an integer, or round data that is not an object, is taken as 1,
        // so the end is 1 + 7680 = 7681; with start kMin and a pre-round time of 1e300 the start
        // still clamps to 1 while the end saturates at kMin + 7680.
        auto window = round_clip_window(json::parse(c.item), c.pre_round);
        EXPECT_EQ(window.start, c.start) << c.item;
        EXPECT_EQ(window.end, c.end) << c.item;
    }
}

// Players come as objects with a name, bare strings, or a bare number kept with an empty name;
// Jöhn without an entity id and Zoë with entity 99 are left out.
TEST(RoundPlan, PlayersAndTheirClipEnds) {
    auto item = json::parse(R"({
        "players": [{"name": "alice", "entity_id": 2}, {"name": "bob", "entity_id": 3}, "carol",
                    {"name": "Jöhn"}, {"name": "ann", "entity_id": "7"}, {"name": "Zoë", "entity_id": 99},
                    {"name": "Åsa", "entity_id": "  -4 "}, 5],
        "round_data": {"deaths": [["Alice", 1000], ["alice", "4000"], ["alice", 5000, "bob"],
                                  ["bob", 7000, null], ["carol"], ["ann", 9999999]]}})");
    // The window 680 to 9000 is shared by every clip; only the end differs between players.
    auto clips = round_clip_plan(item, {680, 9000});
    struct Expected {
        const char* name;
        std::optional<std::int64_t> entity;
        const char* raw;
        std::int64_t end;
        const char* command;
    };
    // alice ends at her death tick 5000, and bob at 7000 despite the null after it; a player
    // without a usable death, or with ann's 9999999 past the window, keeps the window's end of
    // 9000.
    const Expected expected[] = {
        {"alice", 2, "2", 5000, "spec_player 2"},
        {"bob", 3, "3", 7000, "spec_player 3"},
        {"carol", std::nullopt, "<ausente>", 9000, "spec_player \"carol\""},
        {"ann", std::nullopt, "\"7\"", 9000, "spec_player \"ann\""},
        {"Åsa", std::nullopt, "\"  -4 \"", 9000, "spec_player \"sa\""},
        // A bare number passes with an empty name and is spectated as "".
        {"", std::nullopt, "<ausente>", 9000, "spec_player \"\""},
    };
    ASSERT_EQ(clips.size(), std::size(expected));
    for (std::size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(clips[i].target.name, expected[i].name);
        EXPECT_EQ(clips[i].target.entity_id, expected[i].entity) << expected[i].name;
        // raw_entity is the entity_id's JSON text, or <ausente> when there is none; only an
        // integer becomes the target's entity id, so "7" and "  -4 " leave ann and Åsa to be
        // spectated by name.
        EXPECT_EQ(clips[i].raw_entity, expected[i].raw);
        EXPECT_EQ(clips[i].start, 680);
        EXPECT_EQ(clips[i].end, expected[i].end) << expected[i].name;
        // With an entity id the command names it; otherwise the name, with its non-ASCII letters
        // removed, is quoted, so Åsa is spectated as "sa".
        EXPECT_EQ(spec_player_command(clips[i].target), expected[i].command);
    }
}

// The clips of one round, of one point of view and of one death, each from a round at
// tick 100000 (S); the bounds never cut what the demo has, however long the pre-round
// time, and bound what it does not have.
TEST(ClipBounds, RealRoundsAreKeptWholeTheRestIsCapped) {
    // Here second is 64 ticks, so end_tick 109600 is S + 150 * second and a death at 106400 is S +
    // 100 * second.
    constexpr std::int64_t S = 100'000, second = kTicksPerSecond;
    const struct {
        const char* note;
        const char* round;  // "round_data" and "rounds_data"."1"
        double pre_round;
        std::int64_t start, end;
        std::optional<std::int64_t> pov_end = std::nullopt;  // where it differs from the round's
    } rounds[] = {
        {"a long pre-round time before a real 150 s round", R"({"start_tick": 100000, "end_tick": 109600})", 100,
         S - 100 * second, S + 150 * second},
        {"a real round with its pauses", R"({"start_tick": 100000, "end_tick": 130000})", 5, S - 5 * second, 130'000},
        {"no end tick: the default length", R"({"start_tick": 100000})", 30, S - 30 * second, S + 7680},
        {"no end tick and a long pre-round time: capped", R"({"start_tick": 100000})", 200, S - 200 * second,
         S - 200 * second + kMaxClipTicks},
        {"no end tick, but a real death", R"({"start_tick": 100000, "deaths": [["a", 106400]]})", 200, S - 200 * second,
         S + 100 * second},
        {"an end tick no round has", R"({"start_tick": 100000, "end_tick": 9223372036854775807})", 0, S,
         S + kMaxRoundTicks},
        {"a death after the round's own end", R"({"start_tick": 100000, "end_tick": 109600,
            "deaths": [["a", 9223372036854775807]]})",
         0, S, S + 150 * second},
    };
    // Each round is planned twice, as a round clip of the lone player a and as that player's point
    // of view, and both must give the same bounds.
    for (const auto& c : rounds) {
        const json round = json::parse(c.round);
        const json item = {{"players", {"a"}}, {"round_data", round}};
        const auto clips = round_clip_plan(item, round_clip_window(item, c.pre_round));
        ASSERT_EQ(clips.size(), 1u) << c.note;
        EXPECT_EQ(clips[0].start, c.start) << c.note;
        // Without an end tick and with 200 s of pre-round time the end is held at kMaxClipTicks
        // past the start, yet a real death at S + 100 s is kept whole; an end tick of kMax is held
        // at S + kMaxRoundTicks.
        EXPECT_EQ(clips[0].end, c.end) << c.note;

        const auto pov =
            pov_clip_plan({{"player_name", "a"}, {"rounds", {1}}, {"rounds_data", {{"1", round}}}}, c.pre_round);
        ASSERT_EQ(pov.clips.size(), 1u) << c.note;
        EXPECT_EQ(pov.clips[0].start, c.start) << c.note;
        EXPECT_EQ(pov.clips[0].end, c.pov_end.value_or(c.end)) << c.note;
    }

    // seconds_before_death is counted back from the death at 500000: 10 s is 640 ticks, while
    // 86400 s and larger values, up to kMax, are held to kMaxClipTicks before the death without
    // overflowing.
    const struct {
        json seconds_before_death;
        std::int64_t start;
    } deaths[] = {
        {10, 500'000 - 10 * second},
        {86400, 500'000 - kMaxClipTicks},
        {100'000'000'000'000, 500'000 - kMaxClipTicks},
        {json(9223372036854775807LL), 500'000 - kMaxClipTicks},
    };
    for (const auto& c : deaths) {
        const auto plan = death_clip_plan(
            {{"player_name", "a"},
             {"seconds_before_death", c.seconds_before_death},
             {"rounds", {1}},
             {"rounds_data", {{"1", {{"start_tick", 1}, {"deaths", json::array({json::array({"a", 500'000})})}}}}}});
        ASSERT_EQ(plan.perspectives.size(), 1u) << c.seconds_before_death;
        EXPECT_EQ(plan.perspectives[0].start, c.start) << c.seconds_before_death;
        EXPECT_EQ(plan.perspectives[0].end, 500'000);
        // The plan keeps the requested seconds unchanged, even where the clip was cut shorter.
        EXPECT_EQ(plan.seconds_before_death, c.seconds_before_death.get<std::int64_t>());  // the header shows it
    }
    // Never before the round's start, whatever the bound leaves.
    const auto early = death_clip_plan(
        {{"player_name", "a"},
         {"seconds_before_death", 86400},
         {"rounds", {1}},
         {"rounds_data", {{"1", {{"start_tick", 499'000}, {"deaths", json::array({json::array({"a", 500'000})})}}}}}});
    ASSERT_EQ(early.perspectives.size(), 1u);
    // The cap alone would start before the round's start tick 499000, so the start is raised to
    // it.
    EXPECT_EQ(early.perspectives[0].start, 499'000);
}

TEST(RoundPlan, NoTargetableItemHasNoPlan) {
    // Jöhn has a non-ASCII name and no entity id, so no player is targetable and the plan is
    // empty; a players object or a non-object item give no plan either.
    EXPECT_TRUE(round_clip_plan(json::parse(R"({"players": [{"name": "Jöhn"}]})"), {1, 2}).empty());
    EXPECT_TRUE(round_clip_plan(json::parse(R"({"players": {"name": "a"}})"), {1, 2}).empty());
    EXPECT_TRUE(round_clip_plan(json::parse("3"), {1, 2}).empty());
    // clip_seconds divides the tick span by 64: 160 ticks is 2.5 s, an empty span is 0, and kMin
    // to kMax saturates at kMax ticks.
    EXPECT_EQ(clip_seconds(0, 160), 2.5);
    EXPECT_EQ(clip_seconds(100, 100), 0.0);
    EXPECT_EQ(clip_seconds(kMin, kMax), static_cast<double>(kMax) / 64);
}

TEST(RoundPlan, VideoNames) {
    // Demo-based names end in now / 1000 = 1765000123, custom names in the last four digits of
    // now, 3042.
    const std::int64_t now = 1'765'000'123'042;  // ms
    const struct {
        const char* item;
        const char* name;
    } cases[] = {
        {R"({"demo_file": "C:\\demos\\match1.dem", "round_number": 12})", "match1_ronda12_1765000123"},
        {R"({"demo_file": "/home/u/demos/inferno.final.dem", "round": 3})", "inferno.final_ronda3_1765000123"},
        {R"({"demo_file": "a.dem", "round_number": "12", "round": 4})", "a_ronda4_1765000123"},
        {R"({"demo_file": "a.dem", "round_number": 1.5})", "a_ronda0_1765000123"},
        {R"({"demo_file": 7})", "demo_ronda0_1765000123"},
        {R"({"demo_file": "C:\\demos\\"})", "demos_ronda0_1765000123"},
        {R"({"demo_file": "..", "round": 1})", "demo_ronda1_1765000123"},
        {R"({"demo_file": "x/.hidden"})", ".hidden_ronda0_1765000123"},
        {R"({"custom_filename": "  final  "})", "final_3042"},
        {R"({"custom_filename": "../../etc/pass:wd?%s"})", "....etcpasswds_3042"},
        {R"({"custom_filename": "..", "demo_file": "m.dem"})", "m_ronda0_1765000123"},
        {R"({"custom_filename": "a/b\\c*\"<>|"})", "abc_3042"},
        {R"({"custom_filename": "Ünïcode ✓"})", "Ünïcode ✓_3042"},
        {R"({"custom_filename": 5, "demo_file": "m.dem"})", "m_ronda0_1765000123"},
        {"[]", "demo_ronda0_1765000123"},
    };
    // The demo part is the file name without its last extension, after either slash kind and past
    // a trailing one; a string round_number is not used, so round 4 is, and 1.5 gives round 0; a
    // custom name loses separators and : ? % * " < > |, and ".." or a non-string custom name falls
    // back to the demo form.
    for (const auto& c : cases) EXPECT_EQ(round_video_name(json::parse(c.item), now), c.name) << c.item;
    // 42 ms is padded to four digits, 0042.
    EXPECT_EQ(round_video_name(json::parse(R"({"custom_filename": "x"})"), 42), "x_0042");
}

TEST(VideoNames, SafeNamesAndUniqueNames) {
    // Control characters such as newline and DEL are dropped, names of only dots, spaces or
    // slashes give nothing, and trailing dots are removed.
    EXPECT_EQ(safe_video_name("a\nb\x7f"), "ab");
    EXPECT_EQ(safe_video_name(". . ."), std::nullopt);
    EXPECT_EQ(safe_video_name("/"), std::nullopt);
    EXPECT_EQ(safe_video_name("v1."), "v1");

    ScratchDir dir;
    EXPECT_EQ(unique_video_name(dir.path(), "clip"), "clip");
    write_file(dir / "clip.mkv", "v");
    write_file(dir / "clip_2.txt", "c");
    write_file(dir / "clip_3.tar.gz", "x");
    // clip.mkv takes clip and clip_2.txt takes clip_2, while clip_3.tar.gz does not take clip_3,
    // so clip_3 is the first free name; a missing folder leaves the name as given.
    EXPECT_EQ(unique_video_name(dir.path(), "clip"), "clip_3");
    EXPECT_EQ(unique_video_name(dir.path() / "missing", "clip"), "clip");
}

TEST(Spectate, TargetRules) {
    // Non-ASCII letters, "!", ";" and the quote are dropped, while brackets and "|" stay.
    EXPECT_EQ(safe_name("Jöhn [X]|y!"), "Jhn [X]|y");
    EXPECT_EQ(safe_name("a\"; quit"), "a quit");
    // A name without non-ASCII characters is targetable without an entity id; Jöhn is targetable
    // with entity id 0 but not with 99, while john is targetable with 99.
    EXPECT_TRUE(is_console_targetable(std::nullopt, ""));
    EXPECT_TRUE(is_console_targetable(0, "Jöhn"));
    EXPECT_FALSE(is_console_targetable(99, "Jöhn"));
    EXPECT_TRUE(is_console_targetable(99, "john"));
    // A quote in a name is dropped before quoting, and any entity id, even zero or negative, is
    // written as a bare number instead of the name.
    EXPECT_EQ(spec_player_command({99, "bo\"b"}), "spec_player \"bob\"");
    EXPECT_EQ(spec_player_command({-5, "x"}), "spec_player -5");
    EXPECT_EQ(spec_player_command({0, "x"}), "spec_player 0");

    // Strings with at most one sign and surrounding white space parse; a lone sign, two signs,
    // trailing letters, a value past int64 or a JSON float give nothing.
    EXPECT_EQ(entity_id_of(json("+12")), 12);
    EXPECT_EQ(entity_id_of(json(" -3\t")), -3);
    EXPECT_EQ(entity_id_of(json("+")), std::nullopt);
    EXPECT_EQ(entity_id_of(json("+-3")), std::nullopt);
    EXPECT_EQ(entity_id_of(json("3a")), std::nullopt);
    EXPECT_EQ(entity_id_of(json("99999999999999999999")), std::nullopt);
    EXPECT_EQ(entity_id_of(json(2.0)), std::nullopt);

    auto none = console_targetable_players(json::parse(R"([{"name": "Jöhn"}, {"name": "Zoë", "entity_id": 99}])"));
    ASSERT_FALSE(none);
    // When no player is targetable the result carries this message; a null players value fails
    // too.
    EXPECT_EQ(none.error(), "ningún jugador de la ronda tiene un nombre compatible con el telnet de CS2");
    EXPECT_FALSE(console_targetable_players(json()));

    // Only a non-ASCII target name without an integer player_entity_id is refused: a non-object
    // item passes, an integer id lets Jöhn pass, and a non-string player_name falls back to
    // player.
    EXPECT_TRUE(check_target_player(json("not an object")));
    EXPECT_TRUE(check_target_player(json::parse(R"({"player_name": "Jöhn", "player_entity_id": 4})")));
    EXPECT_TRUE(check_target_player(json::parse(R"({"player_name": 3, "player": "bob"})")));
    auto refused = check_target_player(json::parse(R"({"player": "Jöhn", "player_entity_id": "4"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "el jugador objetivo no es compatible con el telnet de CS2 (nombre no-ASCII sin entity_id)");

    EXPECT_EQ(console_demo_path("\\\\?\\C:\\demos\\a b.dem"), "C:/demos/a b.dem");
    EXPECT_EQ(console_demo_path("C:\\x.dem"), "C:/x.dem");
    EXPECT_EQ(console_demo_path("\\\\?"), "//?");
}

TEST(Chapters, TimesAreWholeMinutesAndSeconds) {
    // Seconds are truncated, minutes are not wrapped into hours, and negative times read as 0:00.
    EXPECT_EQ(chapter_time(0), "0:00");
    EXPECT_EQ(chapter_time(10), "0:10");
    EXPECT_EQ(chapter_time(75.9), "1:15");
    EXPECT_EQ(chapter_time(3700), "61:40");
    EXPECT_EQ(chapter_time(-1), "0:00");
}

}  // namespace
}  // namespace reelvane::recorder
