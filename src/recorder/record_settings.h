#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/settings_store.h"

namespace reelvane::recorder {

// The six record settings at the top level of the settings store, each read afresh from
// the file on every call. A value of the wrong kind (or an empty text) counts as missing
// and gives the default. All of these block on reading (and, for the writers, writing)
// "config.json"; none fails.

// "video_output_path": the user's Videos folder (see platform::videos_dir), "." when
// that is unknown.
std::string record_video_output_path(const SettingsStore& settings);
// "resolution": "1920x1080".
std::string record_resolution(const SettingsStore& settings);
// "use_hud": only a stored false gives false.
bool record_use_hud(const SettingsStore& settings);
// "cs2_fps": a non-negative integer taken by its low 32 bits; 60.
std::uint32_t record_cs2_fps(const SettingsStore& settings);
// "pre_round_record_time": any number, in seconds; 0.
double record_pre_round_time(const SettingsStore& settings);
// "steam_library_path": the default Steam library (see platform::default_steam_library),
// "." when that is unknown.
std::string record_steam_root(const SettingsStore& settings);

// "demo_folders": its text items in order; when there are none, the game's demo folder
// inside the default Steam library. Never empty.
std::vector<std::string> demo_folders(const SettingsStore& settings);

// {"success": true, "settings": {...}}: the five readers' values, "steam_library_path" as
// stored (null when absent) and "demo_folders".
nlohmann::json get_record_settings(const SettingsStore& settings);

// Stores each of the six keys that `payload` holds, its value unchecked (null included);
// other keys are left alone. A payload that is not an object changes nothing.
// Always {"success": true}, also when the file cannot be written.
nlohmann::json set_record_settings(const SettingsStore& settings, const nlohmann::json& payload);

// Replaces "demo_folders" with `folders`. Always {"success": true}.
nlohmann::json set_demo_folders(const SettingsStore& settings, const std::vector<std::string>& folders);

}  // namespace reelvane::recorder
