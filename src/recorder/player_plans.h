#pragma once

// The clip plans of the point-of-view and death-analysis items: which stretches of the
// demo to record, from whose view, with the labels of their chapter lines. Pure: item
// JSON in, clips out. Round keys are the "rounds" entries that are texts (unchanged) or
// numbers (their JSON text); every other entry gives no clip. Arithmetic saturates, and
// a stretch whose end is not after its start gives no clip but a debug note.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "recorder/spectate.h"

namespace reelvane::recorder {

// One clip of a point-of-view video: the player through one round.
struct PovClip {
    std::size_t entry = 0;  // its index in "rounds"; skipped entries count too
    std::string round_key;
    std::int64_t round_start = 1;  // S
    std::int64_t round_end = 1;    // E
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string chapter_label;  // "Round <key>"
};

struct PovPlan {
    ItemPlayer player;
    std::size_t rounds = 0;  // entries of "rounds", skipped ones included
    std::vector<PovClip> clips;
    std::vector<std::string> notes;  // debug lines on rounds that give no clip
};

// Per round: from the round's start less the pre-round time (never below tick 1) to the
// player's first death in the round ("deaths" entries [name, tick, ...] or {"victim_name",
// "victim_steamid", "tick"}) when it lies before the round's own end tick, else to its
// end tick (default: start + 7680), bounded by bounded_clip_end.
PovPlan pov_clip_plan(const nlohmann::json& item, double pre_round_seconds);

// The safe custom name unchanged, else "<demo stem>_POV_<cleaned player>_<stamp>".
std::string pov_video_name(const nlohmann::json& item, std::string_view demo_path, std::int64_t unix_millis);

// "POV Recording - <player>\nDemo: <demo file name>\nRounds: <entries>\n\n".
std::string pov_chapter_header(const PovPlan& plan, std::string_view demo_path);

enum class DeathView { VictimOnly, Both, AttackerOnly, None };

// One clip of a death-analysis video: the seconds before one death, from one side.
struct Perspective {
    SpectateTarget target;  // the item's player, or the attacker
    std::string round_key;
    std::string kind;  // "victim" or "attacker"
    std::int64_t start = 0;
    std::int64_t end = 0;       // the death tick
    std::string chapter_label;  // "Round <key> - <name> (<kind>)"
};

struct DeathPlan {
    ItemPlayer player;
    std::int64_t seconds_before_death = 10;
    std::string recording_mode;  // as the item gave it ("victim_only" when absent)
    DeathView view = DeathView::VictimOnly;
    std::map<std::string, std::int64_t> entity_map;  // normalised "players_info" name → entity id
    std::vector<Perspective> perspectives;
    std::vector<std::string> notes;
};

// Every death of the player in the listed rounds, each from "seconds_before_death"
// (default 10, at most kMaxClipTicks) before it, never before the round's start, to the
// death tick, seen by the victim, the attacker (known by "attacker_entity_id", else by
// his "players_info" entry, else by name) or both, as "recording_mode" says; an unknown
// mode gives no clip.
DeathPlan death_clip_plan(const nlohmann::json& item);

// The safe custom name unchanged, else "<demo stem>_<DEATH|DEATH_ATK|ATTACKER>_<cleaned
// player>_<stamp>".
std::string death_video_name(const nlohmann::json& item, std::string_view demo_path, std::int64_t unix_millis);

// "Death Analysis - <player>\nDemo: <demo file name>\nSeconds before death: <n>\nMode:
// <Victim|Victim + Attacker|Attacker>\n\n".
std::string death_chapter_header(const DeathPlan& plan, std::string_view demo_path);

// The entity map as the debug log shows it: {"name": id, ...}.
std::string entity_map_text(const std::map<std::string, std::int64_t>& entity_map);

}  // namespace reelvane::recorder
