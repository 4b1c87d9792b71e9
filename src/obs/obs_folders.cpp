#include "obs/obs_folders.h"

namespace reelvane::obs {

std::optional<std::filesystem::path> obs_dir(const SettingsStore& settings) {
    if (!settings.resource_dir()) return std::nullopt;
    return *settings.resource_dir() / "OBS";
}

std::filesystem::path obs_config_dir(const std::filesystem::path& obs_folder) {
    return obs_folder / "config" / "obs-studio";
}

std::filesystem::path reelvane_profile_dir(const std::filesystem::path& obs_folder) {
    return obs_config_dir(obs_folder) / "basic" / "profiles" / "REELVANE_Recording";
}

std::filesystem::path reelvane_scene_collection(const std::filesystem::path& obs_folder) {
    return obs_config_dir(obs_folder) / "basic" / "scenes" / "REELVANE_Recording.json";
}

}  // namespace reelvane::obs
