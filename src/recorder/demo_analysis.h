#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/settings_store.h"

namespace reelvane::recorder {

// Long demos take tickscribe well under a minute; five minutes means it hangs.
inline constexpr std::chrono::milliseconds kAnalysisTimeLimit = std::chrono::minutes(5);

// Analyses one demo with tickscribe and answers
//   {"success": true, "players_info": ..., "round_data": ...}   (values as tickscribe wrote them)
//   {"success": false, "error_message": "..."}                   (every failure)
//
// `demo_file` is an absolute path, or a name looked up in each demo folder in turn.
// tickscribe is the first executable file of resources/tickscribe, tickscribe and
// ../../resources/tickscribe below `resource_dir`, and nowhere else (neither the current
// folder nor PATH). It runs with its output streams on the null device and
// writes "reelvane_<pid>_<n>_<stem>.json" in `temp_dir`, where <n> keeps runs of this
// process apart; the file is created here first (exclusively, so nothing planted or left
// over is ever read) and is deleted before the call returns, whatever the outcome.
//
// Blocks until tickscribe ends or `time_limit` passes; then tickscribe is ended.
nlohmann::json analyze_demo(const SettingsStore& settings, const std::optional<std::filesystem::path>& resource_dir,
                            const std::filesystem::path& temp_dir, std::string_view demo_file,
                            std::chrono::milliseconds time_limit = kAnalysisTimeLimit);

}  // namespace reelvane::recorder
