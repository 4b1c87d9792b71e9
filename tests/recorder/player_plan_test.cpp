// The point-of-view and death-analysis clip plans, video names, chapter headers and
// target log lines, read from item JSON as the page sends it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "common/utf8_text.h"
#include "recorder/player_plans.h"
#include "recorder/round_plan.h"

namespace reelvane::recorder {
namespace {

using nlohmann::json;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One expected POV clip: `entry` is the index into the item's "rounds" array, `key` the round key
// as text, and `start`/`end` the clip's ticks.
struct PovExpected {
    std::size_t entry;
    const char* key;
    std::int64_t start, end;
};

// Each case gives item JSON, the pre-round seconds, the expected clips and how many notes the plan
// must carry (zero unless stated). Ticks run at 64 per second, so a round missing from
// "rounds_data" spans 1 to 1 + 120 × 64 = 7681.
TEST(PovPlan, RoundsAndTheirClips) {
    const struct {
        const char* item;
        double pre_round;
        std::vector<PovExpected> clips;
        std::size_t notes = 0;
    } cases[] = {
        {R"({"player_name": "a", "rounds": []})", 2, {}},
        {R"({"player_name": "a", "rounds": {"3": 1}})", 2, {}},
        // The text 3 and the number 3 are the same round.
        {R"({"player_name": "a", "rounds": ["3", 3], "rounds_data": {"3": {"start_tick": 640, "end_tick": 1280}}})",
         0,
         {{0, "3", 640, 1280}, {1, "3", 640, 1280}}},
        // A round missing from "rounds_data", or not an object there: ticks 1 to 7681.
        {R"({"player_name": "a", "rounds": [7, 8], "rounds_data": {"8": [1]}})",
         5,
         {{0, "7", 1, 7681}, {1, "8", 1, 7681}}},
        {R"({"player_name": "a", "rounds": [7], "rounds_data": "x"})", 5, {{0, "7", 1, 7681}}},
        // Death at 5000 in a round from 4000, 2 s pre-round: 3872 to 5000.
        {R"({"player_name": "a", "rounds": [1], "rounds_data": {"1": {"start_tick": 4000, "end_tick": 9000,
             "deaths": [["b", 4500], ["A", 4600], ["a", 5000, "b"], ["a", 6000]]}}})",
         2,
         {{0, "1", 3872, 5000}}},
        // Matched by steam id under another name; an empty steam id never matches.
        {R"({"player_name": "a", "player_steam_id": "765", "rounds": [1], "rounds_data": {"1": {"start_tick": 100,
             "end_tick": 900, "deaths": [{"victim_name": "z", "victim_steamid": "765", "tick": 700}]}}})",
         0,
         {{0, "1", 100, 700}}},
        {R"({"player_name": "a", "rounds": [1], "rounds_data": {"1": {"start_tick": 100, "end_tick": 900,
             "deaths": [{"victim_name": "z", "victim_steamid": "", "tick": 700}]}}})",
         0,
         {{0, "1", 100, 900}}},
        // A death without a usable tick ends the clip at the round's end.
        {R"({"player_name": "a", "rounds": [1, 2, 3], "rounds_data": {
             "1": {"start_tick": 100, "end_tick": 900, "deaths": [["a"], ["a", 300]]},
             "2": {"start_tick": 100, "end_tick": 900, "deaths": [{"victim_name": "a"}]},
             "3": {"start_tick": 100, "end_tick": 900, "deaths": [["a", 300.0]]}}})",
         0,
         {{0, "1", 100, 900}, {1, "2", 100, 900}, {2, "3", 100, 900}}},
        // Never dies: the round's end, or start + 7680 without an end tick; a float start is 1.
        {R"({"player_name": "a", "rounds": [1, 2], "rounds_data": {
             "1": {"start_tick": 1000, "deaths": [["b", 1500]]}, "2": {"start_tick": 1000.5, "end_tick": "9"}}})",
         0,
         {{0, "1", 1000, 8680}, {1, "2", 1, 7681}}},
        // A pre-round time longer than the round's start gives tick 1.
        {R"({"player_name": "a", "rounds": ["1"], "rounds_data": {"1": {"start_tick": 100, "end_tick": 900}}})",
         5,
         {{0, "1", 1, 900}}},
        // An object entry gives no clip but counts.
        {R"({"player": "a", "rounds": [1, {"r": 2}, 3, 4]})",
         0,
         {{0, "1", 1, 7681}, {2, "3", 1, 7681}, {3, "4", 1, 7681}}},
        // A death before or at the clip's start gives no clip, but a note.
        {R"({"player_name": "a", "rounds": [1, 2], "rounds_data": {
             "1": {"start_tick": 4000, "end_tick": 9000, "deaths": [["a", 3000]]},
             "2": {"start_tick": 4000, "end_tick": 9000, "deaths": [["a", 3872]]}}})",
         2,
         {},
         2},
        // A death after the round's own end is none of the round's.
        {R"({"player_name": "a", "rounds": [1], "rounds_data": {"1": {"start_tick": 100, "end_tick": 900,
             "deaths": [["a", 9223372036854775807]]}}})",
         0,
         {{0, "1", 100, 900}}},
        {R"({"player_name": "a", "rounds": [1], "rounds_data": {"1": {"start_tick": 9223372036854775807}}})", 0, {}, 1},
        {R"({"player_name": "a", "rounds": [1], "rounds_data": {"1": {"start_tick": 100, "end_tick": 900,
             "deaths": {"a": 300}}}})",
         0,
         {{0, "1", 100, 900}}},
        {R"([1, 2])", 0, {}},
    };
    // For every case, the clip count must match exactly before each clip's entry index, round key,
    // ticks and "Round <key>" chapter label are compared; the note count is checked last.
    for (const auto& c : cases) {
        const PovPlan plan = pov_clip_plan(json::parse(c.item), c.pre_round);
        ASSERT_EQ(plan.clips.size(), c.clips.size()) << c.item;
        for (std::size_t i = 0; i < plan.clips.size(); ++i) {
            const PovClip& clip = plan.clips[i];
            EXPECT_EQ(clip.entry, c.clips[i].entry) << c.item;
            EXPECT_EQ(clip.round_key, c.clips[i].key) << c.item;
            EXPECT_EQ(clip.start, c.clips[i].start) << c.item;
            EXPECT_EQ(clip.end, c.clips[i].end) << c.item;
            EXPECT_EQ(clip.chapter_label, std::string("Round ") + c.clips[i].key);
        }
        EXPECT_EQ(plan.notes.size(), c.notes) << c.item;
    }

    // Every array entry counts as a round, even an object or null that gives no clip, so "rounds"
    // is 4. The name comes from "player" when "player_name" is absent.
    const PovPlan counted = pov_clip_plan(json::parse(R"({"player": "a", "rounds": [1, {"r": 2}, 3, null]})"), 0);
    EXPECT_EQ(counted.rounds, 4u);
    EXPECT_EQ(counted.player.target.name, "a");
    // The death at tick 10 falls before the round's start at 64, so the round gives no clip and
    // one note naming both ticks.
    const PovPlan noted =
        pov_clip_plan(json::parse(R"({"player_name": "a", "rounds": [1], "rounds_data": {"1": {"start_tick": 64,
            "deaths": [["a", 10]]}}})"),
                      0);
    EXPECT_EQ(noted.notes,
              std::vector<std::string>{"pov ronda 1 (1/1): sin clip, fin_grab=10 no es posterior a gototick=64"});
}

// Video names are built from the demo's file name (taken after either slash kind), the player name
// with non-ASCII letters and characters like quotes, semicolons and pipes dropped, and the last
// four digits of the number, zero-padded (1'765'000'120'042 gives 0042, 7 gives 0007).
TEST(PovPlan, VideoNameAndChapterHeader) {
    const json nova = json::parse(R"({"player_name": "Növa", "player_entity_id": 4, "rounds": [3, 7]})");
    EXPECT_EQ(pov_video_name(nova, "D:\\x\\match1.dem", 1'765'000'120'042), "match1_POV_Nva_0042");
    EXPECT_EQ(pov_video_name(json::parse(R"({"player": "a\"; quit|x"})"), "/d/m.dem", 7), "m_POV_a quitx_0007");
    // A custom filename is trimmed and replaces the whole generated name. Its slashes and colons
    // are dropped.
    EXPECT_EQ(pov_video_name(json::parse(R"({"custom_filename": "  my cut ", "player_name": "a"})"), "m.dem", 7),
              "my cut");
    EXPECT_EQ(pov_video_name(json::parse(R"({"custom_filename": "../x:y", "player_name": "a"})"), "m.dem", 7), "..xy");
    // A custom filename of only ".." falls back to the generated name, and an empty demo path
    // gives the base "demo".
    EXPECT_EQ(pov_video_name(json::parse(R"({"custom_filename": "..", "player_name": "a"})"), "", 7),
              "demo_POV_a_0007");

    const PovPlan plan = pov_clip_plan(nova, 0);
    // The header keeps the player's non-ASCII name and ends with a blank line. A demo path that is
    // not valid UTF-8 gives an empty demo name.
    EXPECT_EQ(pov_chapter_header(plan, "D:\\x\\match1.dem"), "POV Recording - Növa\nDemo: match1.dem\nRounds: 2\n\n");
    EXPECT_EQ(pov_chapter_header(plan, "/d/bad\xff.dem"), "POV Recording - Növa\nDemo: \nRounds: 2\n\n");
}

// One expected death-analysis view: `kind` is "victim" or "attacker", `entity` is empty when the
// target has no known id, and the ticks bound the clip.
struct DeathExpected {
    const char* kind;
    const char* name;
    std::optional<std::int64_t> entity;
    const char* key;
    std::int64_t start, end;
};

// Worked ticks: with 10 s before death, the clip starts 640 ticks before the death. The death at
// 20000 would start at 19360, but it is held at the round's start of 19500. The death at 30000
// starts at 29360. Round "9" has no data and the object entry has none either, so only rounds 3
// and 5 give clips.
TEST(DeathPlan, PerspectivesFromTheDeaths) {
    const char* rounds = R"("rounds": [3, "5", 9, {"x": 1}], "rounds_data": {
        "3": {"start_tick": 19500, "deaths": [["Növa", 20000, "Kai"], ["b", 20100, "Növa"], ["Növa", 30000, ""]]},
        "5": {"start_tick": 1000, "deaths": [{"victim_name": "Növa", "tick": 5000, "attacker_name": "KA I"},
                                             {"victim_name": "x", "victim_steamid": "765", "tick": 9000,
                                              "attacker_name": "Rex", "attacker_entity_id": 0}]}})";
    // Every case shares the same player (name, entity 4, steam id "765"), the same "players_info"
    // and the same rounds, differing only in the keys passed in. The death of "x" in round 5 is
    // Növa's through the steam id.
    auto item = [&](const char* keys) {
        return json::parse(fmt::format(R"({{"player_name": "Növa", "player_entity_id": 4, "player_steam_id": "765",
            "players_info": [{{"name": "Ka-i", "entity_id": 7}}, {{"name": "", "entity_id": 8}}, {{"name": "kai"}}],
            {}, {}}})",
                                       rounds, keys));
    };
    // Expected values: in "both" the starts match the 10 s case, so 2.5 is not taken as a length.
    // With 1 s, 20000 − 64 = 19936. The largest int64 length pins every start to its round's
    // start. An unknown mode string such as "Both" gives no views, while the number 1 gives victim
    // views.
    const struct {
        json item;
        std::vector<DeathExpected> perspectives;
        std::size_t notes = 0;
    } cases[] = {
        // sbd 10: 640 ticks before, never before the round's start.
        {item(R"("seconds_before_death": 10)"),
         {{"victim", "Növa", 4, "3", 19500, 20000},
          {"victim", "Növa", 4, "3", 29360, 30000},
          {"victim", "Növa", 4, "5", 4360, 5000},
          {"victim", "Növa", 4, "5", 8360, 9000}}},
        // Both: the world's kill has only the victim clip; an attacker is known by his id,
        // by his normalised "players_info" name, or only by name.
        {item(R"("recording_mode": "both", "seconds_before_death": 2.5)"),
         {{"victim", "Növa", 4, "3", 19500, 20000},
          {"attacker", "Kai", 7, "3", 19500, 20000},
          {"victim", "Növa", 4, "3", 29360, 30000},
          {"victim", "Növa", 4, "5", 4360, 5000},
          {"attacker", "KA I", 7, "5", 4360, 5000},
          {"victim", "Növa", 4, "5", 8360, 9000},
          {"attacker", "Rex", 0, "5", 8360, 9000}}},
        {item(R"("recording_mode": "attacker_only", "seconds_before_death": 1)"),
         {{"attacker", "Kai", 7, "3", 19936, 20000},
          {"attacker", "KA I", 7, "5", 4936, 5000},
          {"attacker", "Rex", 0, "5", 8936, 9000}}},
        {item(R"("recording_mode": "Both")"), {}},
        {item(R"("recording_mode": 1, "seconds_before_death": 9223372036854775807)"),
         {{"victim", "Növa", 4, "3", 19500, 20000},
          {"victim", "Növa", 4, "3", 19500, 30000},
          {"victim", "Növa", 4, "5", 1000, 5000},
          {"victim", "Növa", 4, "5", 1000, 9000}}},
        // A zero or negative length gives no clip, each death noted.
        {item(R"("seconds_before_death": 0)"), {}, 4},
        {item(R"("seconds_before_death": -3, "recording_mode": "both")"), {}, 4},
    };
    // The comparison is positional, so the order of views matters: per death, the victim view
    // comes before its attacker view, deaths in list order, rounds in "rounds" order.
    for (const auto& c : cases) {
        const DeathPlan plan = death_clip_plan(c.item);
        ASSERT_EQ(plan.perspectives.size(), c.perspectives.size()) << c.item;
        for (std::size_t i = 0; i < plan.perspectives.size(); ++i) {
            const Perspective& view = plan.perspectives[i];
            const DeathExpected& expected = c.perspectives[i];
            EXPECT_EQ(view.kind, expected.kind) << i << c.item;
            EXPECT_EQ(view.target.name, expected.name) << i;
            EXPECT_EQ(view.target.entity_id, expected.entity) << i;
            EXPECT_EQ(view.round_key, expected.key) << i;
            EXPECT_EQ(view.start, expected.start) << i << c.item;
            EXPECT_EQ(view.end, expected.end) << i;
            EXPECT_EQ(view.chapter_label,
                      fmt::format("Round {} - {} ({})", expected.key, expected.name, expected.kind));
        }
        EXPECT_EQ(plan.notes.size(), c.notes) << c.item;
    }
    // A missing "seconds_before_death" defaults to 10, while a negative one is kept as given even
    // though it yields no clip.
    EXPECT_EQ(death_clip_plan(item("\"x\": 0")).seconds_before_death, 10);
    EXPECT_EQ(death_clip_plan(item(R"("seconds_before_death": -3)")).seconds_before_death, -3);
    // The first note belongs to the first death: with 0 seconds the clip would start at the
    // death's own tick, 20000.
    EXPECT_EQ(death_clip_plan(item(R"("seconds_before_death": 0)")).notes[0],
              "death ronda 3: sin clip, muerte=20000 no es posterior a gototick=20000");
}

// Deaths without an integer tick, without a string victim, of another victim, or not arrays or
// objects are skipped. So is a "deaths" object, a round absent from "rounds", and the non-round
// entry true. None of them adds a note either.
TEST(DeathPlan, MalformedDeathsAndRoundsGiveNoClip) {
    const json item = json::parse(R"({"player_name": "a", "rounds": [1, 2, 3, true], "rounds_data": {
        "1": {"deaths": [["a"], ["a", "500"], [5, 500], {"victim_name": "a"}, {"victim_name": "a", "tick": 1.5},
                         {"victim_steamid": "", "tick": 500}, ["x", 500, "y"], 7, null]},
        "2": {"start_tick": 100, "deaths": {"0": ["a", 500]}},
        "4": {"deaths": [["a", 500]]}}})");
    const DeathPlan plan = death_clip_plan(item);
    EXPECT_TRUE(plan.perspectives.empty());
    EXPECT_TRUE(plan.notes.empty());
    EXPECT_TRUE(death_clip_plan(json::parse("[]")).perspectives.empty());

    // Array deaths carry no steam id, and the first of two "players_info" entries whose
    // names normalise alike gives way to the later one.
    const DeathPlan steam = death_clip_plan(json::parse(R"({"player_name": "a", "player_steam_id": "1",
        "recording_mode": "both", "rounds": [1], "players_info": [{"name": "Kai!", "entity_id": 3},
        {"name": "k-a-i", "entity_id": 9}, {"name": "Bo", "entity_id": 1.0}, "x"],
        "rounds_data": {"1": {"deaths": [["b", 900, "kai"], {"victim_name": "b", "victim_steamid": "1", "tick": 900,
                                         "attacker_name": "kai", "attacker_entity_id": "5"},
                                ["a", 950, "Zed"]]}}})"));
    // The array death of "b" cannot match on steam id, so only the object death (steam id "1") and
    // the death of "a" at 950 each give a victim and an attacker view. The string
    // "attacker_entity_id" "5" is ignored, so Kai's id comes from "players_info".
    ASSERT_EQ(steam.perspectives.size(), 4u);
    EXPECT_EQ(steam.perspectives[0].target.name, "a");
    EXPECT_EQ(steam.perspectives[1].target.entity_id, 9);
    // An attacker nobody lists is spectated by his name.
    EXPECT_EQ(steam.perspectives[3].target.name, "Zed");
    EXPECT_EQ(steam.perspectives[3].target.entity_id, std::nullopt);
    // Only "kai" reaches the map: "Bo", whose id is the float 1.0, and the bare string entry are
    // left out.
    EXPECT_EQ(entity_map_text(steam.entity_map), R"({"kai": 9})");
    EXPECT_EQ(entity_map_text({}), "{}");
}

// The mode is matched case-sensitively: "both" and "attacker_only" get their own tags, and
// "victim_only" and any other value such as "Both" get "DEATH".
TEST(DeathPlan, VideoNamesAndChapterHeaders) {
    auto named = [](const char* mode) {
        return death_video_name(json::parse(fmt::format(R"({{"player_name": "Növa", "recording_mode": {}}})", mode)),
                                "C:\\d\\match1.dem", 1'765'000'120'042);
    };
    EXPECT_EQ(named(R"("both")"), "match1_DEATH_ATK_Nva_0042");
    EXPECT_EQ(named(R"("attacker_only")"), "match1_ATTACKER_Nva_0042");
    EXPECT_EQ(named(R"("victim_only")"), "match1_DEATH_Nva_0042");
    EXPECT_EQ(named(R"("Both")"), "match1_DEATH_Nva_0042");
    EXPECT_EQ(death_video_name(json::parse(R"({"custom_filename": " cut ", "player": "x"})"), "m.dem", 1), "cut");

    auto header = [](const char* keys) {
        const json item = json::parse(fmt::format(R"({{"player_name": "Növa", {}}})", keys));
        return death_chapter_header(death_clip_plan(item), "/home/u/match1.dem");
    };
    // The header shows the mode and the seconds as the plan holds them. A negative value is
    // printed as given, a string "5" shows the default 10, and "BOTH" shows the victim mode.
    EXPECT_EQ(header(R"("recording_mode": "both", "seconds_before_death": 10)"),
              "Death Analysis - Növa\nDemo: match1.dem\nSeconds before death: 10\nMode: Victim + Attacker\n\n");
    EXPECT_EQ(header(R"("recording_mode": "attacker_only", "seconds_before_death": -2)"),
              "Death Analysis - Növa\nDemo: match1.dem\nSeconds before death: -2\nMode: Attacker\n\n");
    EXPECT_EQ(header(R"("recording_mode": "BOTH", "seconds_before_death": "5")"),
              "Death Analysis - Növa\nDemo: match1.dem\nSeconds before death: 10\nMode: Victim\n\n");
}

// Names are lower-cased with everything but letters and digits removed. Non-ASCII letters and
// digits are kept, so punctuation alone gives an empty name.
TEST(PlayerTarget, NormalisedNamesAndLogLines) {
    EXPECT_EQ(normalized_name("Kai-Ström 2"), "kaiström2");
    EXPECT_EQ(normalized_name("KA I"), "kai");
    EXPECT_EQ(normalized_name("ÅSA_٣"), "åsa٣");
    EXPECT_EQ(normalized_name("!?"), "");

    const json item = json::parse(R"({"player_name": "Jöhn \"x\"", "player_entity_id": 4, "player": 3,
        "players_info": [{"name": "a", "entity_id": 2, "steam_id": "7", "team": "CT"}, {"name": "b"}, 5]})");
    // The first line shows the name as given, then its ASCII-only "limpio" form, with ascii=false
    // because "ö" was dropped. It goes on to the parsed entity, the steam id (empty when absent)
    // and each raw key, with missing ones as <ausente>. The second line lists "players_info" with
    // its count, using "-" for each missing field and for the non-object entry.
    EXPECT_EQ(spec_target_log_lines("pov", item, item_player(item)),
              (std::vector<std::string>{
                  R"([spec] pov objetivo: name="Jöhn \"x\"" (limpio="Jhn x", ascii=false) | entity parseado=Some(4) | )"
                  R"(steam="" | crudo: player_entity_id=4 player_name="Jöhn \"x\"" player=3 player_steam_id=<ausente>)",
                  R"([spec] pov players_info (3): "a"=entity 2 steam "7" team "CT" ; "b"=entity - steam - team - ; )"
                  R"(-=entity - steam - team -)"}));
    // A non-object item has every key absent: an empty name, which counts as ASCII, and no entity.
    // Its second line notes that "players_info" is missing from the item.
    EXPECT_EQ(
        spec_target_log_lines("death", json("x"), item_player(json("x"))),
        (std::vector<std::string>{
            R"([spec] death objetivo: name="" (limpio="", ascii=true) | entity parseado=None | steam="" | )"
            R"(crudo: player_entity_id=<ausente> player_name=<ausente> player=<ausente> player_steam_id=<ausente>)",
            "[spec] death players_info: <ausente en el item>"}));
}

}  // namespace
}  // namespace reelvane::recorder
