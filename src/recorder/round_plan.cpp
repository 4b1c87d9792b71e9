/*
 * Turns a round item into tick ranges. round_ticks reads the round's bounds, and round_clip_window
 * applies the pre-round time and the optional custom clock times. round_clip_plan gives each
 * targetable player a clip that ends at his first listed death or at the window's end, capped by
 * bounded_clip_end. All arithmetic saturates. The file also builds the round video's name and
 * converts a tick span to seconds.
 */
#include "recorder/round_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "recorder/job_items.h"
#include "recorder/video_names.h"

namespace reelvane::recorder {

using nlohmann::json;

namespace {

// The round timer shows 1:55 at the round's start tick.
constexpr std::int64_t kRoundClockSeconds = 115;

// The tick at which the round timer shows `clock` seconds.
std::int64_t clock_tick(std::int64_t round_start, std::int64_t clock) {
    // Example: clock 100 gives round_start + 15 × kTicksPerSecond; a clock above 115 gives a tick
    // before the round start.
    return sat_add(round_start, sat_mul(sat_sub(kRoundClockSeconds, clock), kTicksPerSecond));
}

}  // namespace

std::int64_t pre_round_ticks(double seconds) {
    // NaN gives 0, values beyond the int64 range saturate at its limits, and fractional ticks are
    // truncated toward zero.
    double ticks = seconds * static_cast<double>(kTicksPerSecond);
    if (std::isnan(ticks)) return 0;
    if (ticks >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (ticks <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ticks);
}

std::int64_t round_clip_start(std::int64_t round_start, std::int64_t pre) {
    // A round start of 1, the default when "start_tick" is missing, always gives 1. Examples:
    // start 1000 with pre 300 gives 700; pre 998 gives 2; pre 999 gives 1.
    if (round_start == 1) return 1;
    const std::int64_t before = sat_sub(round_start, pre);
    return before >= 2 ? before : 1;
}

TickWindow round_ticks(const json* round) {
    const json empty = json::object();
    const json& data = round && round->is_object() ? *round : empty;
    // A missing or non-object round gives start 1 and end 1 + kDefaultRoundTicks; the last field
    // records whether "end_tick" was given.
    const std::int64_t s = item_integer(data, "start_tick").value_or(1);
    const auto end = item_integer(data, "end_tick");
    return {s, end.value_or(sat_add(s, kDefaultRoundTicks)), s, end.has_value()};
}

TickWindow round_clip_window(const json& item, double pre_round_seconds) {
    const TickWindow round = round_ticks(item_key(item, "round_data"));
    const std::int64_t s = round.start;
    const std::int64_t e = round.end;

    TickWindow window = round;
    window.start = round_clip_start(s, pre_round_ticks(pre_round_seconds));

    const json* custom = item_key(item, "use_custom_time");
    // Only a boolean true turns on the custom times.
    if (!custom || !custom->is_boolean() || !custom->get<bool>()) return window;

    // Clock times in seconds, e.g. 1:30 gives 90.
    const std::int64_t cs = sat_add(sat_mul(item_int(item, "start_minute"), 60), item_int(item, "start_second"));
    const std::int64_t ce = sat_add(sat_mul(item_int(item, "end_minute"), 60), item_int(item, "end_second"));
    // A start clock of 1:55 keeps the pre-round start; any other value replaces it, dropping the
    // pre-round time, and is clamped to tick 1.
    if (cs != kRoundClockSeconds) {
        const std::int64_t start = clock_tick(s, cs);
        window.start = start < 2 ? 1 : start;
    }
    // An end clock of 0:00 keeps the round's end; any other value can only shorten it.
    if (ce != 0) window.end = std::min(e, clock_tick(s, ce));
    return window;
}

std::int64_t bounded_clip_end(std::int64_t start, std::int64_t end, std::int64_t round_start, bool demo_end) {
    // Clips that end at a death or at a known round end are capped at round_start +
    // kMaxRoundTicks; the others at start + kMaxClipTicks.
    if (demo_end) return std::min(end, sat_add(round_start, kMaxRoundTicks));
    return std::min(end, sat_add(start, kMaxClipTicks));
}

std::vector<RoundClip> round_clip_plan(const json& item, TickWindow window) {
    const json* players = item_key(item, "players");
    auto targetable = console_targetable_players(players ? *players : json());
    if (!targetable) return {};

    const json* round = item_key(item, "round_data");
    const json* deaths = round ? item_key(*round, "deaths") : nullptr;

    std::vector<RoundClip> clips;
    for (const json& player : *targetable) {
        RoundClip clip;
        if (player.is_string()) clip.target.name = player.get<std::string>();
        if (player.is_object()) clip.target.name = item_text(player, "name").value_or("");
        const json* entity = item_key(player, "entity_id");
        if (entity) clip.target.entity_id = json_integer(*entity);
        // "<ausente>" marks a missing entity id in the debug label.
        clip.raw_entity = entity ? entity->dump() : "<ausente>";

        clip.start = window.start;
        clip.end = window.end;
        bool demo_end = window.demo_end;
        if (deaths && deaths->is_array()) {
            for (const json& death : *deaths) {
                // Only array-form deaths whose first element is exactly the player's name match;
                // object-form deaths are skipped here.
                if (!death.is_array() || death.size() < 2 || !death[0].is_string() ||
                    death[0].get_ref<const std::string&>() != clip.target.name)
                    continue;
                // The first matching entry with an integer tick decides: a tick before the
                // window's end ends the clip, and a later tick stops the search with no change.
                // Entries whose tick is not an integer are passed over.
                if (auto tick = json_integer(death[1])) {
                    if (*tick < window.end) {
                        clip.end = *tick;
                        demo_end = true;
                    }
                    break;
                }
            }
        }
        clip.end = bounded_clip_end(clip.start, clip.end, window.round_start, demo_end);
        clips.push_back(std::move(clip));
    }
    return clips;
}

std::string round_video_name(const json& item, std::int64_t unix_millis) {
    if (auto custom = item_custom_name(item)) {
        // Safe custom name plus the last four digits of the millisecond stamp, zero-padded, e.g.
        // 1700000001234 gives _1234.
        if (auto safe = safe_video_name(*custom)) return fmt::format("{}_{:04}", *safe, unix_millis % 10000);
    }
    const auto demo_file = item_text(item, "demo_file");
    std::int64_t round = 0;
    if (auto number = item_integer(item, "round_number"))
        round = *number;
    else if (auto fallback = item_integer(item, "round"))
        round = *fallback;
    // Built from the stem of "demo_file" (or "demo"), then "round_number", else "round", else 0,
    // then the stamp in whole seconds.
    return fmt::format("{}_ronda{}_{}", demo_stem(demo_file.value_or("demo")), round, unix_millis / 1000);
}

double clip_seconds(std::int64_t start, std::int64_t end) {
    const std::int64_t length = sat_sub(end, start);
    // Spans shorter than one tick give 0; a span of 3 × kTicksPerSecond ticks gives 3.0.
    return length >= 1 ? static_cast<double>(length) / static_cast<double>(kTicksPerSecond) : 0.0;
}

}  // namespace reelvane::recorder
