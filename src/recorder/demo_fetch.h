#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/settings_store.h"

namespace reelvane::recorder {

struct JobContext;

// "Demos" in the resource folder: where jobs put the demos they fetch.
std::optional<std::filesystem::path> job_demos_dir(const SettingsStore& settings);

// Where demo links lead: the build's storage domain and demo site.
struct DemoSources {
    std::string storage_domain;  // links to it or its subdomains are fetched directly
    std::string site_base_url;   // every other link is a page of this https site
    // Certificate authorities for direct downloads in place of the system's, when set.
    std::filesystem::path ca_file;
};

// Fetches the demo that an item's download link names into the Demos folder and gives
// the demo's path. The files it creates there are added to the job's
// `downloaded_files`, which the queue deletes at its end. Its error text becomes the
// item's error. Blocks for the download; looks at the cancel flag while it runs.
using DemoFetcher = std::function<std::expected<std::string, std::string>(
    const JobContext& context, const nlohmann::json& item, const nlohmann::json& queue_id,
    const std::string& link)>;

// The program's fetcher: a link on the storage domain is downloaded directly on the
// blocking pool (direct_download.h), any other opens the demo site in a hidden window
// (site_download.h). Both report "downloading" progress for the item.
std::expected<std::string, std::string> fetch_job_demo(const JobContext& context,
                                                       const nlohmann::json& item,
                                                       const nlohmann::json& queue_id,
                                                       const std::string& link);

}  // namespace reelvane::recorder
