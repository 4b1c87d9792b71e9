#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace reelvane::downloads {

// What every demo download shares while it runs, direct or through the demo site: how it
// reports progress, the error it ends with when cancelled and the files it removes at
// its end.

// Progress of a fetch: the percent and its English text for the page.
using DownloadProgress = std::function<void(int percent, const std::string& message)>;

// The error of a fetch stopped by the job's cancel flag.
inline constexpr std::string_view kCancelled = "cancelado";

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
