#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/ascii.h"
#include "common/executable_path.h"
#include "common/file_replace.h"

namespace reelvane::platform {

namespace {

// Reads XDG_<key>_DIR from ~/.config/user-dirs.dirs ("$HOME/Videos" form).
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base = config && *config ? std::filesystem::path(config) : *home / ".config";
    auto text = read_regular_file(base / "user-dirs.dirs");
    if (!text) return std::nullopt;
    std::istringstream in(std::move(*text));
    std::string line;
    std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
    while (std::getline(in, line)) {
        if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME")) return *home / std::filesystem::path(value.substr(5)).relative_path();
        if (value.starts_with('/')) return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_resource_dir() { return executable_dir(); }

std::filesystem::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    return "/tmp";
}

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home);
    if (passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return std::filesystem::path(data);
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
    if (auto dir = xdg_user_dir("DOWNLOAD")) return dir;
    if (auto home = home_dir()) return *home / "Downloads";
    return std::nullopt;
}

std::optional<std::filesystem::path> videos_dir() {
    if (auto dir = xdg_user_dir("VIDEOS")) return dir;
    if (auto home = home_dir()) return *home / "Videos";
    return std::nullopt;
}

std::string native_image_name(std::string_view windows_image) {
    std::string name(windows_image);
    if (name.size() > 4 && ends_with_nocase(name, ".exe")) name.resize(name.size() - 4);
    if (name == "obs64") return "obs";
    return name;
}

}  // namespace reelvane::platform
