#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace reelvane::downloads {

// What every demo download shares while it runs, direct or through the demo site: how it
// reports progress and the files it removes at its end.

// Progress of a fetch: the percent and its English text for the page.
using DownloadProgress = std::function<void(int percent, const std::string& message)>;

// A download's archive and unpack folder, removed however the download ends.
struct DownloadScratch {
    std::filesystem::path archive;
    std::filesystem::path folder;
    DownloadScratch() = default;
    DownloadScratch(const DownloadScratch&) = delete;
    DownloadScratch& operator=(const DownloadScratch&) = delete;
    ~DownloadScratch();
};

}  // namespace reelvane::downloads
