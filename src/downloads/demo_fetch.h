#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/settings_store.h"
#include "common/task_runtime.h"
#include "downloads/direct_download.h"
#include "downloads/download_run.h"
#include "downloads/fetched_demos.h"
#include "webview/shell.h"

namespace reelvane::downloads {

// "Demos" in the resource folder: where jobs put the demos they fetch.
std::optional<std::filesystem::path> job_demos_dir(const SettingsStore& settings);

// Where demo links lead: the build's storage domain and demo site.
struct DemoSources {
    std::string storage_domain;  // links to it or its subdomains are fetched directly
    std::string site_base_url;   // every other link is a page of this https site
    // Certificate authorities for direct downloads in place of the system's, when set.
    std::filesystem::path ca_file;
};

// What a fetch works with; all of it lives as long as the application.
struct DemoFetchContext {
    webview::Shell& shell;
    TaskRuntime& tasks;
    const SettingsStore& settings;
    const DemoSources& sources;
    FetchedDemos& demos;
    const std::atomic<bool>& cancel_requested;
};

// Fetches the demo that an item's download link names into the Demos folder and gives
// the demo's path. The files it creates there are added to `demos.downloaded_files`.
// "fetched-demos.json" beside the Demos folder remembers what each link left there
// (FetchRecord), so a link fetched again takes its demo back instead of a copy. A link on the storage domain is
// downloaded directly on the blocking pool (direct_download.h), any other opens the demo site in a hidden window
// (site_download.h); both report their progress. Blocks for the download; looks at the
// cancel flag while it runs.
std::expected<std::string, std::string> fetch_demo(const DemoFetchContext& context, const nlohmann::json& item,
                                                   const std::string& link, const DownloadProgress& progress);

}  // namespace reelvane::downloads
