#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace reelvane::platform {

// Where OBS Studio's program of image name `image` lies inside its portable installation
// folder. Windows: "bin\64bit\<image>" ("bin\64bit\obs64.exe"); here
// "bin/64bit/<native name>" ("bin/64bit/obs"), the launcher of this platform's OBS.
std::filesystem::path obs_executable_relative(std::string_view image);

// The user's own OBS Studio configuration folder, which OBS uses outside portable mode.
// Windows: "%APPDATA%\obs-studio"; here "$XDG_CONFIG_HOME/obs-studio", else
// "~/.config/obs-studio". Nothing when neither variable nor home folder is known.
std::optional<std::filesystem::path> user_obs_config_dir();

}  // namespace reelvane::platform
