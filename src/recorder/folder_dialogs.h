#pragma once

#include <nlohmann/json.hpp>

#include "common/settings_store.h"
#include "webview/shell.h"

namespace reelvane::recorder {

// Each shows the native folder picker (no title, no starting folder, no owner window) and
// blocks the calling thread until the user answers; never call them on the main thread.
// A cancel answers {"cancelled": true, "success": false} and stores nothing. None fails.

// {"success": true, "path": P}; stores nothing.
nlohmann::json select_demo_folder(webview::Shell& shell);

// {"success": true, "path": P}; stores P as "video_output_path".
nlohmann::json select_video_output_folder(webview::Shell& shell, const SettingsStore& settings);

// P is a Steam library when P/steamapps/common/Counter-Strike Global Offensive exists.
// Then stores P as "steam_library_path" and answers {"success": true, "valid": true,
// "path": P, "demoFolderPath": the game's demo folder below P}; otherwise answers
// {"success": true, "valid": false, "path": P} and stores nothing.
nlohmann::json select_steam_library(webview::Shell& shell, const SettingsStore& settings);

}  // namespace reelvane::recorder
