#pragma once

#include <filesystem>
#include <optional>

namespace reelvane::platform {

// Where OBS Studio's program lies inside its portable installation folder. Windows:
// "bin\64bit\obs64.exe"; here "bin/64bit/obs", the launcher of this platform's OBS.
std::filesystem::path obs_executable_relative();

// The user's own OBS Studio configuration folder, which OBS uses outside portable mode.
// Windows: "%APPDATA%\obs-studio"; here "$XDG_CONFIG_HOME/obs-studio", else
// "~/.config/obs-studio". Nothing when neither variable nor home folder is known.
std::optional<std::filesystem::path> user_obs_config_dir();

}  // namespace reelvane::platform
