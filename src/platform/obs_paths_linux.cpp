#include <cstdlib>

#include "platform/obs_paths.h"
#include "platform/paths.h"

namespace reelvane::platform {

std::filesystem::path obs_executable_relative(std::string_view image) {
    return std::filesystem::path("bin") / "64bit" / native_image_name(image);
}

std::optional<std::filesystem::path> user_obs_config_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::filesystem::path(config) / "obs-studio";
    if (auto home = home_dir()) return *home / ".config" / "obs-studio";
    return std::nullopt;
}

}  // namespace reelvane::platform
