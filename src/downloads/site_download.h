#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/download_run.h"
#include "downloads/fetched_demos.h"
#include "platform/extract_guard.h"
#include "webview/shell.h"

namespace reelvane::downloads {

// The address a demo-site link opens: the link itself when it starts with "http://" or
// "https://", else `base_url` joined to it with exactly one "/".
std::string site_address(std::string_view link, std::string_view base_url);

struct SiteDownloadSettings {
    std::filesystem::path demos_dir;  // exists
    std::string base_url;             // https, without a trailing slash
    std::chrono::milliseconds wait_limit{180'000};
    std::uint64_t max_archive_bytes = std::uint64_t{4} << 30;
    // The FetchRecord file beside the Demos folder; nothing is reused when empty.
    std::filesystem::path fetch_record;
    platform::ExtractLimits limits{.max_total_bytes = std::uint64_t{8} << 30, .max_entries = 1'000};
};

// Fetches a demo-site link the way a browser does: a hidden window of `shell` opens the
// link's https address and the first download its page starts (https only, up to
// `max_archive_bytes`) is saved as a RAR archive in the Demos folder, unpacked, and
// every demo in it moved into the Demos folder under a free name (an existing demo is
// never replaced) and listed in `demos.downloaded_files`. The demos are remembered in
// `demos.demo_cache` under the link, so later items with the same link take theirs
// from there without a window, and in settings.fetch_record, so that a later job takes
// the demos still unchanged there instead of fetching copies. Gives the demo the item
// asks for: match_wanted_demo on the demos' names in the archive, or the only demo of
// the archive. Archive and unpack folder carry names of the program's own and are
// removed whatever the outcome. Blocks for the download and the unpacking, looking at
// `cancel_requested` meanwhile ("cancelado").
std::expected<std::filesystem::path, std::string> download_from_site(
    webview::Shell& shell, const SiteDownloadSettings& settings, FetchedDemos& demos,
    const std::atomic<bool>& cancel_requested, const nlohmann::json& item, const std::string& link,
    const DownloadProgress& progress);

}  // namespace reelvane::downloads
