/*
 * Turns a queue item's JSON into the clip plans of the point-of-view and death-analysis drivers,
 * along with their video names and chapter headers. Both plans walk the item's "rounds" list, turn
 * each entry into a text key and read that round's object under "rounds_data". Unreadable entries
 * are skipped, and a round or death that leaves an empty window becomes a note for the debug log
 * instead of a clip. A POV plan gives at most one clip per entry, running from before the round's
 * start to the player's first listed death or the round's end. A death plan gives one or two
 * perspectives for every listed death of the player, each ending at the death tick.
 */
#include "recorder/player_plans.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8_text.h"
#include "recorder/job_items.h"
#include "recorder/round_plan.h"
#include "recorder/video_names.h"

namespace reelvane::recorder {

using nlohmann::json;

namespace {

constexpr std::int64_t kDefaultSecondsBeforeDeath = 10;

// A string key is kept as is and a number becomes its JSON text, so 7 gives "7". Any other entry,
// such as null or an object, gives nothing and the callers skip it.
std::optional<std::string> round_key(const json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    if (entry.is_number()) return entry.dump();
    return std::nullopt;
}

// A missing or non-array "rounds" gives a shared empty array. The callers then loop zero times,
// and plan.rounds is 0.
const json& rounds_of(const json& item) {
    static const json empty = json::array();
    const json* rounds = item_key(item, "rounds");
    return rounds && rounds->is_array() ? *rounds : empty;
}

// "rounds_data"[key] when that is an object.
const json* round_data(const json& item, const std::string& key) {
    const json* all = item_key(item, "rounds_data");
    const json* data = all ? item_key(*all, key) : nullptr;
    return data && data->is_object() ? data : nullptr;
}

// Takes a pointer so that a round with no data object also yields the empty list.
const json& deaths_of(const json* round) {
    static const json empty = json::array();
    const json* deaths = round ? item_key(*round, "deaths") : nullptr;
    return deaths && deaths->is_array() ? *deaths : empty;
}

bool is_text(const json* value, const std::string& text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The tick at which the player dies in one "deaths" entry, `round_end` when the entry
// is his but gives no usable tick; nothing when the entry is not his.
std::optional<std::int64_t> pov_death_tick(const json& death, const ItemPlayer& player, std::int64_t round_end) {
    // An array entry is read as [victim, tick, ...] and can match only by name. An object entry
    // matches by "victim_name" or, when the player has a Steam id, by "victim_steamid".
    const json* tick = nullptr;
    if (death.is_array()) {
        if (death.empty() || !is_text(&death[0], player.target.name)) return std::nullopt;
        if (death.size() > 1) tick = &death[1];
    } else if (death.is_object()) {
        const bool by_name = is_text(item_key(death, "victim_name"), player.target.name);
        const bool by_steam = !player.steam_id.empty() && is_text(item_key(death, "victim_steamid"), player.steam_id);
        if (!by_name && !by_steam) return std::nullopt;
        tick = item_key(death, "tick");
    } else {
        return std::nullopt;
    }
    // A missing tick, or one json_integer cannot read (as in ["Alice"] or ["Alice", "x"]), becomes
    // round_end. pov_clip_plan treats that value as no death.
    return tick ? json_integer(*tick).value_or(round_end) : round_end;
}

std::string player_video_name(const json& item, std::string_view demo_path, std::string_view kind,
                              const std::string& player, std::int64_t unix_millis) {
    // A custom name is used only when safe_video_name accepts it. Otherwise the name is built from
    // the demo stem, the kind, the safe player name and the last four digits of the clock, zero
    // padded, so 123450042 gives "0042".
    if (auto custom = item_custom_name(item)) {
        if (auto safe = safe_video_name(*custom)) return *safe;
    }
    const auto name = fmt::format("{}_{}_{}_{:04}", demo_stem(demo_path), kind, safe_name(player), unix_millis % 10000);
    // The built name also goes through safe_video_name and is kept raw only when that refuses it.
    return safe_video_name(name).value_or(name);
}

// One death of a "deaths" list as the death analysis reads it.
struct Death {
    std::string victim;
    std::string victim_steam_id;
    std::int64_t tick = 0;
    std::string attacker;
    std::optional<std::int64_t> attacker_entity_id;
};

// The array form needs at least two elements, a text victim and an integer tick, and takes a text
// third element as the attacker. It carries no Steam id or entity id. The object form requires
// "victim_name" and "tick".
std::optional<Death> read_death(const json& entry) {
    Death death;
    if (entry.is_array()) {
        if (entry.size() < 2 || !entry[0].is_string()) return std::nullopt;
        auto tick = json_integer(entry[1]);
        if (!tick) return std::nullopt;
        death.victim = entry[0].get<std::string>();
        death.tick = *tick;
        if (entry.size() > 2 && entry[2].is_string()) death.attacker = entry[2].get<std::string>();
        return death;
    }
    auto victim = item_text(entry, "victim_name");
    auto tick = item_integer(entry, "tick");
    if (!victim || !tick) return std::nullopt;
    death.victim = *victim;
    death.tick = *tick;
    death.attacker = item_text(entry, "attacker_name").value_or("");
    death.victim_steam_id = item_text(entry, "victim_steamid").value_or("");
    death.attacker_entity_id = item_integer(entry, "attacker_entity_id");
    return death;
}

// An unknown mode gives None. Under None, death_clip_plan adds no perspective at all, while the
// chapter header still reads "Victim".
DeathView death_view(const std::string& mode) {
    if (mode == "victim_only") return DeathView::VictimOnly;
    if (mode == "both") return DeathView::Both;
    if (mode == "attacker_only") return DeathView::AttackerOnly;
    return DeathView::None;
}

}  // namespace

PovPlan pov_clip_plan(const json& item, double pre_round_seconds) {
    PovPlan plan;
    plan.player = item_player(item);
    const json& rounds = rounds_of(item);
    // Every entry counts, including those with unreadable keys or no clip, because the driver uses
    // this both as the progress total and to find the last entry.
    plan.rounds = rounds.size();
    const std::int64_t pre = pre_round_ticks(pre_round_seconds);

    for (std::size_t i = 0; i < rounds.size(); ++i) {
        auto key = round_key(rounds[i]);
        if (!key) continue;
        PovClip clip{.entry = i, .round_key = *key};
        // Unlike the death plan, a round without a data object is not skipped here; round_ticks
        // receives the null pointer.
        const json* round = round_data(item, *key);
        const TickWindow ticks = round_ticks(round);
        clip.round_start = ticks.start;
        clip.round_end = ticks.end;
        clip.start = round_clip_start(clip.round_start, pre);
        clip.end = clip.round_end;
        bool demo_end = ticks.demo_end;
        // Only the first death entry that matches the player is used. The break also runs when
        // that entry's tick is rejected, so a later death of his in the same round is never
        // considered.
        for (const json& death : deaths_of(round)) {
            // A tick equal to round_end, which is also what an unreadable tick becomes, leaves the
            // end unchanged. When ticks.demo_end is set, the tick must also come before round_end.
            // For example, round_end 5000 and ["Alice", 4200] end the clip at 4200 before
            // bounding.
            if (auto tick = pov_death_tick(death, plan.player, clip.round_end)) {
                // A death after the round's own end is none of this round's.
                if (*tick != clip.round_end && (!ticks.demo_end || *tick < clip.round_end)) {
                    clip.end = *tick;
                    demo_end = true;
                }
                break;
            }
        }
        // Once a death has set the end, demo_end is true for this call whatever the window said.
        // Because bounded_clip_end can still move the end, the emptiness check comes after it.
        clip.end = bounded_clip_end(clip.start, clip.end, clip.round_start, demo_end);
        // An empty or reversed window becomes a note with the key, the entry's position and both
        // ticks. The entry stays counted in plan.rounds.
        if (clip.end <= clip.start) {
            plan.notes.push_back(
                fmt::format("pov ronda {} ({}/{}): sin clip, fin_grab={} no es posterior a gototick={}", *key, i + 1,
                            rounds.size(), clip.end, clip.start));
            continue;
        }
        clip.chapter_label = "Round " + *key;
        plan.clips.push_back(std::move(clip));
    }
    return plan;
}

std::string pov_video_name(const json& item, std::string_view demo_path, std::int64_t unix_millis) {
    return player_video_name(item, demo_path, "POV", item_player(item).target.name, unix_millis);
}

std::string pov_chapter_header(const PovPlan& plan, std::string_view demo_path) {
    return fmt::format("POV Recording - {}\nDemo: {}\nRounds: {}\n\n", plan.player.target.name,
                       demo_file_name(demo_path), plan.rounds);
}

DeathPlan death_clip_plan(const json& item) {
    DeathPlan plan;
    plan.player = item_player(item);
    // Missing values default to 10 seconds and "victim_only".
    plan.seconds_before_death = item_integer(item, "seconds_before_death").value_or(kDefaultSecondsBeforeDeath);
    plan.recording_mode = item_text(item, "recording_mode").value_or("victim_only");
    plan.view = death_view(plan.recording_mode);

    if (const json* info = item_key(item, "players_info"); info && info->is_array()) {
        for (const json& entry : *info) {
            auto name = item_text(entry, "name");
            auto entity = item_integer(entry, "entity_id");
            // Only entries with a non-empty name and an integer entity are kept. They are keyed by
            // normalized_name, so a later entry with the same normalized name overwrites an
            // earlier one.
            if (name && !name->empty() && entity) plan.entity_map[normalized_name(*name)] = *entity;
        }
    }

    // The lead-in is capped at kMaxClipTicks, however many seconds the item asks for.
    const std::int64_t before_ticks = std::min(sat_mul(plan.seconds_before_death, kTicksPerSecond), kMaxClipTicks);
    for (const json& entry : rounds_of(item)) {
        auto key = round_key(entry);
        if (!key) continue;
        const json* round = round_data(item, *key);
        // A round without a data object is skipped here, unlike in the POV plan.
        if (!round) continue;
        // A missing "start_tick" makes 1 the lower bound of every clip start.
        const std::int64_t round_start = item_integer(*round, "start_tick").value_or(1);
        for (const json& element : deaths_of(round)) {
            auto death = read_death(element);
            if (!death) continue;
            const bool by_name = death->victim == plan.player.target.name;
            const bool by_steam = !plan.player.steam_id.empty() && death->victim_steam_id == plan.player.steam_id;
            // Every matching death in the round is kept, not only the first.
            if (!by_name && !by_steam) continue;

            const bool victim = plan.view == DeathView::VictimOnly || plan.view == DeathView::Both;
            const bool attacker =
                !death->attacker.empty() && (plan.view == DeathView::Both || plan.view == DeathView::AttackerOnly);
            // Under None nothing is added. In attacker-only mode, a death without an attacker name
            // gives nothing either.
            if (!victim && !attacker) continue;
            // The start never goes before the round's start. For example, with death tick 1500,
            // round_start 1200 and before_ticks 640, the start is max(860, 1200) = 1200, giving a
            // clip from 1200 to 1500.
            const std::int64_t start = std::max(sat_sub(death->tick, before_ticks), round_start);
            if (death->tick <= start) {
                plan.notes.push_back(fmt::format("death ronda {}: sin clip, muerte={} no es posterior a gototick={}",
                                                 *key, death->tick, start));
                continue;
            }
            // Both perspectives of one death share the same start and end, and differ only in
            // target and label, for example "Round 3 - Bob (attacker)".
            auto add = [&](SpectateTarget target, const char* kind) {
                const auto label = fmt::format("Round {} - {} ({})", *key, target.name, kind);
                plan.perspectives.push_back({std::move(target), *key, kind, start, death->tick, label});
            };
            // The victim is added before the attacker, which fixes their order in the video.
            if (victim) add(plan.player.target, "victim");
            if (attacker) {
                // The death's own entity id comes first, then the players_info map by normalized
                // name. The entity may stay empty.
                auto entity = death->attacker_entity_id;
                if (!entity) {
                    auto known = plan.entity_map.find(normalized_name(death->attacker));
                    if (known != plan.entity_map.end()) entity = known->second;
                }
                add({entity, death->attacker}, "attacker");
            }
        }
    }
    return plan;
}

std::string death_video_name(const json& item, std::string_view demo_path, std::int64_t unix_millis) {
    const auto mode = item_text(item, "recording_mode");
    // The mode is read from the item rather than from plan.view. A missing or unknown mode gives
    // "DEATH".
    const char* kind = mode == "both" ? "DEATH_ATK" : mode == "attacker_only" ? "ATTACKER" : "DEATH";
    return player_video_name(item, demo_path, kind, item_player(item).target.name, unix_millis);
}

std::string death_chapter_header(const DeathPlan& plan, std::string_view demo_path) {
    // None and VictimOnly both read "Victim".
    const char* mode = plan.view == DeathView::Both           ? "Victim + Attacker"
                       : plan.view == DeathView::AttackerOnly ? "Attacker"
                                                              : "Victim";
    return fmt::format("Death Analysis - {}\nDemo: {}\nSeconds before death: {}\nMode: {}\n\n", plan.player.target.name,
                       demo_file_name(demo_path), plan.seconds_before_death, mode);
}

// Entries appear in the map's sorted key order, separated by ", ". An empty map gives "{}".
std::string entity_map_text(const std::map<std::string, std::int64_t>& entity_map) {
    std::string out = "{";
    for (const auto& [name, entity] : entity_map) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("{}: {}", log_quoted(name), entity);
    }
    return out + "}";
}

}  // namespace reelvane::recorder
