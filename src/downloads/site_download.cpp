/*
 * Fetches a demo-site link through a hidden webview window, unpacks the RAR it downloads and
 * places every demo from it in the Demos folder. download_from_site first looks in the job's
 * shared demo_cache and then in the FetchRecord of earlier jobs. Only when neither holds the
 * link's demos does it reserve an archive file, run webview_download and then extract_rar_demos.
 * webview_download and the window's download handler share a DownloadSlot through a shared_ptr:
 * the handler claims the first download, steers it into the reserved archive and fulfils the
 * promise that the waiting thread polls. The placed demos go into demo_cache and the fetch record
 * before the item's wanted demo is chosen, so later items with the same link reuse them.
 */
#include "downloads/site_download.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include "common/cancelled.h"
#include "common/locked.h"
#include "common/log.h"
#include "downloads/demo_choice.h"
#include "downloads/demos_folder.h"
#include "downloads/fetch_record.h"
#include "platform/archive_reader.h"
#include "platform/http.h"
#include "webview/page_events.h"

namespace reelvane::downloads {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

// Gives each hidden window its own label; fetch_add keeps the labels distinct across concurrent
// calls.
std::atomic<std::uint64_t> next_window{0};

// How often the wait for the page's download looks at the cancel flag.
constexpr auto kCancelCheck = 100ms;

// What the hidden window's download handler shares with the waiting thread.
struct DownloadSlot {
    // The reserved file the accepted download is written to; the handler also recognises the
    // accepted download's end event by this path.
    fs::path archive;
    // Passed on to the accepted download event as its byte cap.
    std::uint64_t max_bytes = 0;
    // Set by the first Requested event, so every later request on the same page is refused.
    Locked<bool> taken{false};
    // Emptied as soon as a value is set or the wait ends, so the promise gets at most one value
    // and a late event finds nothing to set.
    Locked<std::optional<std::promise<bool>>> finished;
};

// Answers each download event of the hidden window: for a request, the return value accepts or
// refuses it; for an end event of the accepted download, its success is passed to the waiting
// thread.
bool handle_download(DownloadSlot& slot, webview::DownloadEvent& event) {
    if (event.kind == webview::DownloadEvent::Kind::Requested) {
        // Only the page's first download is the demo; anything later, or not over https, is refused.
        const bool first = slot.taken.with_lock([](bool& taken) { return !std::exchange(taken, true); });
        if (!first) return false;
        // Both the address asked for and the one that answered must pass https_host, so a download
        // answered from a plain-http address is refused too.
        const bool secure = platform::https_host(event.url) && platform::https_host(event.response_url);
        webview::write_diagnostic(fmt::format("site download: url={} answered_by={} accepted={}",
                                              quoted_literal_for_log(event.url),
                                              quoted_literal_for_log(event.response_url), secure));
        if (!secure) {
            // A refused first download ends the wait at once with false instead of leaving it to
            // run into the timeout.
            slot.finished.with_lock([](auto& promise) {
                if (promise) std::exchange(promise, std::nullopt)->set_value(false);
            });
            return false;
        }
        // Steers the accepted download into the reserved archive and caps it at max_archive_bytes.
        event.destination = slot.archive;
        event.max_bytes = slot.max_bytes;
        return true;
    }
    if (event.destination != slot.archive) return true;  // a refused download's end
    // Hands the accepted download's result to the waiting thread once; afterwards the slot holds
    // no promise.
    slot.finished.with_lock([&](auto& promise) {
        if (promise) std::exchange(promise, std::nullopt)->set_value(event.success);
    });
    return true;
}

// Opens `address` in a hidden window and waits for its page's download into `archive`.
std::expected<void, std::string> webview_download(webview::Shell& shell, const std::string& address,
                                                  const fs::path& archive, const SiteDownloadSettings& settings,
                                                  const std::atomic<bool>& cancel_requested) {
    // A fresh label for each call, which close_window uses after the wait.
    const std::string label = fmt::format("hltvdl{}", next_window.fetch_add(1));
    webview::write_diagnostic(fmt::format("webview_download: url={} dest={}", quoted_literal_for_log(address),
                                          quoted_literal_for_log(archive.string())));
    // Checked before any window is created, so a non-https address opens nothing.
    if (!platform::https_host(address))
        return std::unexpected(fmt::format("URL inválida '{}': {}", address, "solo se admiten direcciones https"));

    // Shared with the handler lambda, so the slot outlives this call when the window reports after
    // it returns.
    auto slot = std::make_shared<DownloadSlot>();
    slot->archive = archive;
    slot->max_bytes = settings.max_archive_bytes;
    std::promise<bool> promise;
    auto finished = promise.get_future();
    // The promise lives in the slot under its lock for the handler, while the future stays here to
    // be polled.
    slot->finished.with_lock([&](auto& held) { held.emplace(std::move(promise)); });

    webview::WindowConfig config{.label = label, .title = label, .visible = false, .url = address};
    auto created =
        shell.create_window(config, [slot](webview::DownloadEvent& event) { return handle_download(*slot, event); });
    if (!created) return std::unexpected(fmt::format("crear webview de descarga: {}", created.error()));
    webview::write_diagnostic(
        fmt::format("webview creado, navegando y esperando descarga (timeout {}s)...",
                    std::chrono::duration_cast<std::chrono::seconds>(settings.wait_limit).count()));

    // Stays Timeout unless the loop sets another outcome; the enumerators' order must match
    // kEndTexts, which is indexed by them.
    enum class End { Timeout, Closed, Ok, Failed, Cancelled } end = End::Timeout;
    const auto deadline = std::chrono::steady_clock::now() + settings.wait_limit;
    for (;;) {
        // Waits for the smaller of 100 ms and the time left before the deadline, so a cancel is
        // noticed within about a tenth of a second. Example: with 40 ms left, the wait is 40 ms.
        if (finished.wait_for(std::min<std::chrono::steady_clock::duration>(
                kCancelCheck, deadline - std::chrono::steady_clock::now())) == std::future_status::ready) {
            try {
                // get throws future_error when the promise was destroyed without a value, and that
                // case counts as a closed channel.
                end = finished.get() ? End::Ok : End::Failed;
            } catch (const std::future_error&) {
                end = End::Closed;
            }
            break;
        }
        // The cancel flag is read only after a wait that found no result, so a download that has
        // already finished wins over a late cancel.
        if (cancel_requested.load()) {
            end = End::Cancelled;
            break;
        }
        // Reaching the deadline leaves end at Timeout.
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // Indexed by End's numeric value, so these texts must stay in the enum's order.
    constexpr const char* kEndTexts[] = {"TIMEOUT", "canal cerrado", "descarga OK", "descarga FALLÓ", "cancelado"};
    webview::write_diagnostic(fmt::format("webview_download fin: {}", kEndTexts[static_cast<int>(end)]));
    (void)shell.close_window(label);
    // A download still running goes with its window; its late end finds no promise.
    slot->finished.with_lock([](auto& held) { held.reset(); });

    // Only Ok reaches the success return. Cancelled gives kCancelled, so callers can tell a cancel
    // apart from a failure.
    switch (end) {
        case End::Timeout:
            return std::unexpected(std::string("timeout esperando la descarga de HLTV (Cloudflare/challenge)"));
        case End::Closed: return std::unexpected(std::string("canal de descarga cerrado"));
        case End::Failed: return std::unexpected(std::string("la descarga del demo falló (webview)"));
        case End::Cancelled: return std::unexpected(std::string(kCancelled));
        case End::Ok: break;
    }
    return {};
}

// Unpacks the archive and moves all its demos into the Demos folder; the moved demos in
// order. A demo that an earlier fetch of the link left unchanged (`earlier`) is kept in
// place of the new copy of the same name.
std::expected<std::vector<PlacedDemo>, std::string> extract_rar_demos(const SiteDownloadSettings& settings,
                                                                      FetchedDemos& demos, DownloadScratch& scratch,
                                                                      const std::vector<PlacedDemo>& earlier,
                                                                      const std::atomic<bool>& cancel_requested) {
    // mkdtemp creates a folder with a unique name inside the Demos folder by replacing the
    // trailing XXXXXX.
    std::string folder_pattern = (settings.demos_dir / ".unrar-XXXXXX").string();
    if (!::mkdtemp(folder_pattern.data())) return std::unexpected(fmt::format("mkdir unrar: {}", std::strerror(errno)));
    // Stored in scratch right away, so the folder is removed on every later return, including a
    // failed extraction.
    scratch.folder = folder_pattern;
    const auto unpacked = platform::extract_archive(platform::ArchiveFormat::Rar, scratch.archive, scratch.folder,
                                                    settings.limits, &cancel_requested);
    // Cancel is checked before the extraction result, so a cancelled unpack reports kCancelled
    // rather than a missing demo.
    if (cancel_requested.load()) return std::unexpected(std::string(kCancelled));
    // A failed extraction is only logged here; it is then reported with the same no-demo text as
    // an archive without demos.
    if (!unpacked) webview::write_diagnostic(fmt::format("extraer rar: {}", one_line_for_log(unpacked.error())));
    const auto found = collect_dem_files(scratch.folder);
    if (!unpacked || found.empty()) return std::unexpected(std::string("no se encontró ningún .dem en el .rar"));

    std::vector<PlacedDemo> moved;
    for (const auto& demo : found) {
        const std::string name = demo.filename().string();
        // When an earlier fetch left a demo of the same archive name intact, that file is reused
        // and the new copy stays in the unpack folder, which is removed with it.
        const auto kept = std::ranges::find(earlier, name, &PlacedDemo::archive_name);
        auto placed = kept != earlier.end() ? std::expected<fs::path, std::string>(kept->path)
                                            : move_demo_into(demo, settings.demos_dir, name, cancel_requested);
        // A demo that cannot be moved is skipped, but a cancel during the move aborts the whole
        // extraction.
        if (!placed) {
            if (placed.error() == kCancelled) return std::unexpected(placed.error());
            continue;
        }
        // Reused and new demos alike are listed, so the job's end deletes them.
        list_for_deletion(demos, *placed);
        moved.push_back({name, *placed});
    }
    return moved;
}

// The placed demo whose name in the archive match_wanted_demo picks; a new copy's name
// in the Demos folder may differ (" (2)").
std::optional<fs::path> pick_wanted_demo(const std::string& wanted, const std::vector<PlacedDemo>& placed) {
    // Matching runs on archive names. Both vectors share one order, so the match's index in names
    // is its index in placed. Example: with names a.dem and b.dem, a match on b.dem gives
    // placed[1].path, which may be "b (2).dem".
    std::vector<fs::path> names;
    for (const auto& demo : placed) names.emplace_back(demo.archive_name);
    const auto match = match_wanted_demo(wanted, names);
    if (!match) return std::nullopt;
    return placed[static_cast<std::size_t>(std::ranges::find(names, *match) - names.begin())].path;
}

}  // namespace

// Example: base "B" with link "/d/7" or with "d/7" gives "B/d/7", while a full http or https link
// is returned unchanged.
std::string site_address(std::string_view link, std::string_view base_url) {
    if (link.starts_with("http://") || link.starts_with("https://")) return std::string(link);
    if (link.starts_with("/")) return fmt::format("{}{}", base_url, link);
    return fmt::format("{}/{}", base_url, link);
}

std::expected<fs::path, std::string> download_from_site(webview::Shell& shell, const SiteDownloadSettings& settings,
                                                        FetchedDemos& demos, const std::atomic<bool>& cancel_requested,
                                                        const nlohmann::json& item, const std::string& link,
                                                        const DownloadProgress& progress) {
    // An item without a usable wanted name fails before any cache, record or network is touched.
    const auto wanted_name = demo_file_name(item);
    if (!wanted_name) return std::unexpected(wanted_name.error());
    const std::string& wanted = *wanted_name;
    const std::string address = site_address(link, settings.base_url);
    webview::write_diagnostic(fmt::format("download_hltv: demo_link={} full_url={} wanted={}",
                                          quoted_literal_for_log(link), quoted_literal_for_log(address),
                                          quoted_literal_for_log(wanted)));

    // A link already fetched in this job answers from demo_cache; when no archive name matches,
    // the link's first demo is given instead of an error.
    auto cached = demos.demo_cache.with_lock([&](auto& cache) -> std::optional<fs::path> {
        const auto entry = cache.find(link);
        if (entry == cache.end() || entry->second.empty()) return std::nullopt;
        return pick_wanted_demo(wanted, entry->second).value_or(entry->second.front().path);
    });
    if (cached) return *cached;

    // Stores the demos under the link before choosing, so later items reuse them even when this
    // item's demo is missing; a lone demo is taken whatever its name.
    const auto pick = [&](const std::vector<PlacedDemo>& placed) -> std::expected<fs::path, std::string> {
        demos.demo_cache.with_lock([&](auto& cache) { cache[link] = placed; });
        auto chosen = pick_wanted_demo(wanted, placed);
        if (!chosen && placed.size() == 1) chosen = placed.front().path;
        if (!chosen) return std::unexpected(fmt::format("no se encontró el demo pedido ({}) en el .rar", wanted));
        return *chosen;
    };
    const FetchRecord record(settings.fetch_record, settings.demos_dir);
    // With no record file, earlier is empty and not complete, so the download runs.
    const RecordedFetch earlier = settings.fetch_record.empty() ? RecordedFetch{} : record.demos_of(link);
    if (earlier.complete) {  // an earlier job fetched this link and left all its demos
        // Reused demos are listed for deletion again, so this job's end removes them as well.
        for (const auto& demo : earlier.intact) list_for_deletion(demos, demo.path);
        return pick(earlier.intact);
    }

    progress(50, "Downloading demo (HLTV)...");
    DownloadScratch scratch;
    std::string archive_pattern = (settings.demos_dir / ".download-XXXXXX.rar").string();
    // mkstemps keeps the four-character ".rar" suffix, replaces XXXXXX and creates the file so the
    // name is reserved; only the path is needed, so the descriptor is closed at once.
    const int reserved = ::mkstemps(archive_pattern.data(), 4);
    if (reserved < 0) return std::unexpected(fmt::format("crear .rar: {}", std::strerror(errno)));
    ::close(reserved);
    // Set only once the file exists, so DownloadScratch removes it on every later return.
    scratch.archive = archive_pattern;
    if (auto fetched = webview_download(shell, address, scratch.archive, settings, cancel_requested); !fetched)
        return std::unexpected(fetched.error());

    progress(92, "Extracting demo...");
    // An incomplete record still offers its intact demos here, so those are reused instead of
    // being copied again.
    auto moved = extract_rar_demos(settings, demos, scratch, earlier.intact, cancel_requested);
    if (!moved) return std::unexpected(moved.error());
    // Recorded before pick runs, so a fetch whose wanted demo is missing is still remembered for
    // the link.
    if (!settings.fetch_record.empty()) record.remember(link, *moved);
    auto chosen = pick(*moved);
    // Progress reaches 100 only when a demo was chosen.
    if (chosen) progress(100, "Demo downloaded");
    return chosen;
}

}  // namespace reelvane::downloads
