#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "webview/shell.h"

// Webview downloads: the page arms a destination for the next download with a save
// dialog ("downloads:call"), and every download of the main window and the tabs is
// reported with "downloads:finished".
namespace reelvane {

// Runs one "downloads:call" method and emits its reply "downloads:result:<id>" with
// {"path": P}:
// - "choose_dest": the save dialog, suggesting the payload's "filename" (else
//   "descarga"), starting in the Downloads folder, owned by the main window. The chosen
//   path is armed and is P; a cancel disarms and P is null.
// - "disarm": disarms; P is null.
// Any other method does nothing and sends no reply. Blocks the calling thread while the
// dialog is open; never call it on the shell's main thread.
void handle_downloads_call(App& app, const std::string& id, const std::string& method, const nlohmann::json& payload);

// The download handler of the main window and the tabs. A request takes the armed
// destination (the next download of any of these webviews gets it, whichever page
// started it) and otherwise keeps the webview's proposed one; a finish emits
// "downloads:finished" with {"success", "url"}. Each writes one "[reelvane] download ..."
// line to standard error. Allows every download.
bool on_webview_download(App& app, webview::DownloadEvent& event);
webview::DownloadHandler webview_download_handler(App& app);

// A path as the download lines write it: None, or Some("...") with backslashes and
// quotes escaped by a backslash and control characters as in log lines.
std::string armed_notation(const std::optional<std::filesystem::path>& path);

}  // namespace reelvane
