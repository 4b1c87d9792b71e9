#include "recorder/demo_fetch.h"

namespace reelvane::recorder {

std::optional<std::filesystem::path> job_demos_dir(const SettingsStore& settings) {
    if (!settings.resource_dir()) return std::nullopt;
    return *settings.resource_dir() / "Demos";
}

std::expected<std::string, std::string> fetch_job_demo(const JobContext&, const nlohmann::json&,
                                                       const nlohmann::json&, const std::string&) {
    return std::unexpected(std::string("descarga no disponible"));
}

}  // namespace reelvane::recorder
