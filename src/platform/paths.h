#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace reelvane::platform {

// The application's resource folder: the folder that holds the executable (beside
// "logs", "config.json", the tool folders and "resources"). Nothing when unknown.
std::optional<std::filesystem::path> app_resource_dir();

// The user's temporary folder (Windows: %TEMP%; here $TMPDIR or /tmp).
std::filesystem::path temp_dir();

// The user's home folder ($HOME, else the password database entry).
std::optional<std::filesystem::path> home_dir();

// The per-user folder where programs keep their data (Windows: the local application-data
// known folder; here $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> local_app_data_dir();

// The user's Downloads folder (Windows: the Downloads known folder; here the XDG
// download directory, else ~/Downloads).
std::optional<std::filesystem::path> downloads_dir();

// The user's Videos folder (Windows: the Videos known folder; here the XDG videos
// directory, else ~/Videos).
std::optional<std::filesystem::path> videos_dir();

// This platform's form of a program's image name as the system names it: Windows image
// names ("cs2.exe", "obs64.exe", "overdeck.exe", "ffmpeg.exe", "tickscribe.exe",
// "steam.exe") become the Linux executable names ("cs2", "obs", "overdeck", "ffmpeg",
// "tickscribe", "steam"); the
// ".exe" ending is recognised in any case ("CS2.EXE" becomes "CS2").
std::string native_image_name(std::string_view windows_image);

}  // namespace reelvane::platform
