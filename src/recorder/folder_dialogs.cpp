/*
 * Shows the folder picker and turns the answer into JSON replies, storing some choices in the
 * record settings. All three public functions share choose_folder and the cancelled reply. A Steam
 * library is stored only after the game's install folder is found below the chosen folder.
 */
#include "recorder/folder_dialogs.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/utf8_text.h"
#include "platform/user_folders.h"
#include "recorder/record_settings.h"

namespace reelvane::recorder {

namespace {

using nlohmann::json;

std::optional<std::filesystem::path> choose_folder(webview::Shell& shell) {
    // An empty result means the user gave no folder, and every caller answers it with cancelled().
    return shell.folder_dialog(webview::FolderDialog{});
}

json cancelled() { return json{{"success", false}, {"cancelled", true}}; }

}  // namespace

json select_demo_folder(webview::Shell& shell) {
    auto folder = choose_folder(shell);
    if (!folder) return cancelled();
    return json{{"success", true}, {"path", path_text(*folder)}};
}

json select_video_output_folder(webview::Shell& shell, const SettingsStore& settings) {
    auto folder = choose_folder(shell);
    if (!folder) return cancelled();
    const std::string path = path_text(*folder);
    // Only this one key is passed, and the stored text is the same string the reply carries.
    set_record_settings(settings, json{{"video_output_path", path}});
    return json{{"success", true}, {"path", path}};
}

json select_steam_library(webview::Shell& shell, const SettingsStore& settings) {
    auto folder = choose_folder(shell);
    if (!folder) return cancelled();
    const std::string path = path_text(*folder);
    struct stat status;
    // Any entry passes; a folder is what a Steam library holds there.
    if (::stat(platform::cs2_install_folder(*folder).c_str(), &status) != 0)
        return json{{"success", true}, {"valid", false}, {"path", path}};
    // Stored only after the check passes, so an invalid pick never replaces the stored library.
    set_record_settings(settings, json{{"steam_library_path", path}});
    return json{{"success", true},
                {"valid", true},
                {"path", path},
                {"demoFolderPath", path_text(platform::cs2_demo_folder(*folder))}};
}

}  // namespace reelvane::recorder
