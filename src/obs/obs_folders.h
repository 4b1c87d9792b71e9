#pragma once

#include <filesystem>
#include <optional>

#include "common/settings_store.h"

namespace reelvane::obs {

// The portable OBS Studio installation: "OBS" in the application's resource folder;
// nothing when the resource folder is unknown.
std::optional<std::filesystem::path> obs_dir(const SettingsStore& settings);

// Its configuration tree "config/obs-studio".
std::filesystem::path obs_config_dir(const std::filesystem::path& obs_folder);

// The program's own profile folder "basic/profiles/REELVANE_Recording" in that tree.
std::filesystem::path reelvane_profile_dir(const std::filesystem::path& obs_folder);

// The program's own scene collection "basic/scenes/REELVANE_Recording.json" in that tree.
std::filesystem::path reelvane_scene_collection(const std::filesystem::path& obs_folder);

}  // namespace reelvane::obs
