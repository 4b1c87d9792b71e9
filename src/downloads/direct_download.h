#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/fetched_demos.h"
#include "platform/extract_guard.h"
#include "platform/http.h"

namespace reelvane::downloads {

// Whether a demo link is fetched directly: an https address whose host is
// `storage_domain` or one of its subdomains.
bool is_direct_storage_url(std::string_view link, std::string_view storage_domain);

// The error of a fetch stopped by the job's cancel flag.
inline constexpr std::string_view kCancelled = "cancelado";

// The demo name an item asks for: the file name of its "demo_file" (or "demo") text,
// "demo" when there is none, with ".dem" added unless it ends so in any letter case.
// Refused with "nombre de demo no válido: {}": a text holding a NUL or another control
// character, a name longer than 255 bytes, and one of nothing but dots before ".dem".
std::expected<std::string, std::string> demo_file_name(const nlohmann::json& item);
// The name a direct download saves under: "<map_id>.dem" for an integer "map_id", else
// demo_file_name.
std::expected<std::string, std::string> demo_target_name(const nlohmann::json& item);

// Whether a file name ends in ".dem" in any letter case, with something before it.
bool is_demo_file_name(std::string_view name);

// `name` in `folder`, or the first of "<stem> (2).dem", "<stem> (3).dem", ... that is
// free; anything at a path, a dangling link included, makes it taken. Gives up past
// "<stem> (10000).dem" or a name longer than 255 bytes, and with kCancelled once a
// cancel is requested.
std::expected<std::filesystem::path, std::string> free_demo_path(const std::filesystem::path& folder,
                                                                 const std::string& name,
                                                                 const std::atomic<bool>& cancel_requested);

// Adds `demo` to `demos.downloaded_files` unless it is listed already.
void list_for_deletion(FetchedDemos& demos, const std::filesystem::path& demo);

// A download's archive and unpack folder, removed however the download ends.
struct DownloadScratch {
    std::filesystem::path archive;
    std::filesystem::path folder;
    DownloadScratch() = default;
    DownloadScratch(const DownloadScratch&) = delete;
    DownloadScratch& operator=(const DownloadScratch&) = delete;
    ~DownloadScratch();
};

// Moves `found` to free_demo_path(folder, name) without ever replacing a file (a copy
// when it cannot be renamed there); the path it got, free_demo_path's error or
// "mover .dem: {}".
std::expected<std::filesystem::path, std::string> move_demo_into(const std::filesystem::path& found,
                                                                  const std::filesystem::path& folder,
                                                                  const std::string& name,
                                                                  const std::atomic<bool>& cancel_requested);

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

// Progress of the fetch: the percent (0..90 for the download, 92 unpacking, 100 done)
// and its English text ("Downloading demo...", "Extracting demo...", "Demo downloaded").
using DownloadProgress = std::function<void(int percent, const std::string& message)>;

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
// are removed whatever the outcome, so a failure leaves no file behind. Blocking.
std::expected<std::filesystem::path, std::string> download_direct_demo(const DirectDownloadSettings& settings,
                                                                       FetchedDemos& demos,
                                                                       const std::atomic<bool>& cancel_requested,
                                                                       const nlohmann::json& item,
                                                                       const DownloadProgress& progress);

}  // namespace reelvane::downloads
