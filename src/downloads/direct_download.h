#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/download_run.h"
#include "downloads/fetched_demos.h"
#include "platform/extract_guard.h"
#include "platform/http.h"

namespace reelvane::downloads {

// Whether a demo link is fetched directly: an https address whose host is
// `storage_domain` or one of its subdomains.
bool is_direct_storage_url(std::string_view link, std::string_view storage_domain);

// The name a direct download saves under: "<map_id>.dem" for an integer "map_id", else
// demo_file_name (demo_choice.h).
std::expected<std::string, std::string> demo_target_name(const nlohmann::json& item);

struct DirectDownloadSettings {
    std::filesystem::path demos_dir;  // exists
    std::string storage_domain;       // build_settings().direct_storage_domain
    std::chrono::milliseconds total_timeout{300'000};
    // A download that gets less than a byte a second for this long fails.
    std::chrono::seconds stall_timeout = platform::kDefaultStallTimeout;
    std::filesystem::path ca_file;  // certificate authorities in place of the system's, when set
    // The FetchRecord file beside the Demos folder; nothing is reused when empty.
    std::filesystem::path fetch_record;
    std::uint64_t max_archive_bytes = std::uint64_t{4} << 30;
    platform::ExtractLimits limits{.max_total_bytes = std::uint64_t{8} << 30, .max_entries = 1'000};
};

// Downloads the 7z archive an item's "demo_link" names into the Demos folder, unpacks it
// and moves the demo that choose_demo picks for the target name into place under that
// name, or under a free name beside it ("<stem> (2).dem", ...) when a file of that name
// is already there: an existing demo is never replaced. The demo an earlier fetch of the
// same link placed (settings.fetch_record) is given instead, without any download, while
// it is unchanged and the one this item picks. The demo's path goes into
// `demos.downloaded_files` before anything is fetched. Every redirect must stay on the
// storage domain, and the body may not pass `max_archive_bytes`. `cancel_requested` is
// looked at while the download runs or waits (about once a second) and between pieces
// of the unpacking. Archive and extraction folder carry names of the program's own and
// are removed whatever the outcome, so a failure leaves no file behind. Progress: 0..90
// "Downloading demo...", 92 "Extracting demo...", 100 "Demo downloaded". Blocking.
std::expected<std::filesystem::path, std::string> download_direct_demo(const DirectDownloadSettings& settings,
                                                                       FetchedDemos& demos,
                                                                       const std::atomic<bool>& cancel_requested,
                                                                       const nlohmann::json& item,
                                                                       const DownloadProgress& progress);

}  // namespace reelvane::downloads
