#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recorder/spectate.h"

namespace reelvane::recorder {

// Demo time: 64 ticks to a second.
inline constexpr std::int64_t kTicksPerSecond = 64;
// A clip whose end is no tick of the demo (a round without its end tick) records at
// most this long, and so does the stretch before a death.
inline constexpr std::int64_t kMaxClipTicks = 240 * kTicksPerSecond;
// No round lasts an hour, its pauses included: an end tick further from the round's start
// is no tick of the round, and the clip ends there. The pre-round time never counts.
inline constexpr std::int64_t kMaxRoundTicks = 3600 * kTicksPerSecond;
// A round without an end tick ends this long after its start.
inline constexpr std::int64_t kDefaultRoundTicks = 7680;

// The pre-round seconds in ticks, the fraction dropped; NaN gives 0, values beyond the
// range saturate.
std::int64_t pre_round_ticks(double seconds);

// The first tick of a clip that begins `pre` ticks before the round's start tick: 1 for
// a round starting at tick 1, and never below 2 otherwise (1 instead).
std::int64_t round_clip_start(std::int64_t round_start, std::int64_t pre);

struct TickWindow {
    std::int64_t start = 1;
    std::int64_t end = 1;
    std::int64_t round_start = 1;  // S
    bool demo_end = false;         // `end` comes from the round's own "end_tick"
};

// A round's ticks: "start_tick" S (default 1) and "end_tick" (default S + 7680); a null or
// non-object round has the defaults. Arithmetic saturates.
TickWindow round_ticks(const nlohmann::json* round);

// The round's clip window from "round_data" ("start_tick" S, default 1; "end_tick",
// default S + 7680), the pre-round seconds and, with "use_custom_time", the round-timer
// clock keys. Arithmetic saturates.
TickWindow round_clip_window(const nlohmann::json& item, double pre_round_seconds);

// The end of a clip from `start` to `end`: a tick of the demo (`demo_end`: the round's
// end tick or a death) is kept, up to kMaxRoundTicks after the round's start tick;
// any other end is at most kMaxClipTicks after `start`.
std::int64_t bounded_clip_end(std::int64_t start, std::int64_t end, std::int64_t round_start, bool demo_end);

// One player's clip of the round video.
struct RoundClip {
    SpectateTarget target;   // the entity id only when "entity_id" is a JSON integer
    std::string raw_entity;  // "entity_id" as compact JSON, "<ausente>" without one
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The console-targetable players of "players", in order, each ending at the window's
// end or at the player's first death in "round_data"."deaths" when earlier, bounded by
// bounded_clip_end.
std::vector<RoundClip> round_clip_plan(const nlohmann::json& item, TickWindow window);

// The video name: the safe custom name and "_" with the four-digit stamp (Unix
// milliseconds modulo 10000), else "<demo stem>_ronda<round>_<Unix seconds>".
std::string round_video_name(const nlohmann::json& item, std::int64_t unix_millis);

// The clip's length in seconds; 0 when the end is not after the start.
double clip_seconds(std::int64_t start, std::int64_t end);

}  // namespace reelvane::recorder
