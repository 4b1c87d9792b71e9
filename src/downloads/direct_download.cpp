/*
 * Downloads a demo archive from the storage domain and places the demo it holds in the Demos
 * folder. download_direct_demo names the target and reuses a demo that the fetch record says an
 * earlier fetch of the same link left. Otherwise it reserves a free path, streams the 7z into a
 * temporary file through the HTTP client's head and body handlers, extracts it into a temporary
 * folder, picks a demo with choose_demo and moves it in. The fetch record is then updated;
 * progress runs from 0 to 90 while downloading, 92 for extraction and 100 at the end.
 */
#include "downloads/direct_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/ascii.h"
#include "common/cancelled.h"
#include "downloads/demo_choice.h"
#include "downloads/demos_folder.h"
#include "downloads/fetch_record.h"
#include "platform/archive_reader.h"
#include "platform/http.h"
#include "platform/unique_fd.h"

namespace reelvane::downloads {
namespace fs = std::filesystem;

bool is_direct_storage_url(std::string_view link, std::string_view storage_domain) {
    if (storage_domain.empty()) return false;
    const auto host = platform::https_host(link);
    if (!host) return false;
    const std::string domain = ascii_lowercase(storage_domain);
    // The domain is lowered before comparing; with domain "example.org", host "cdn.example.org"
    // matches because a dot comes before the suffix, while "badexample.org" does not.
    return *host == domain || (host->size() > domain.size() && host->ends_with(domain) &&
                               (*host)[host->size() - domain.size() - 1] == '.');
}

std::expected<std::string, std::string> demo_target_name(const nlohmann::json& item) {
    // A whole-number "map_id" names the file by itself, 42 giving "42.dem" and -5 giving "-5.dem";
    // unsigned values are read as such, so large ids keep all their digits.
    if (const auto id = item.find("map_id"); id != item.end() && id->is_number_integer())
        return fmt::format("{}.dem", id->is_number_unsigned() ? std::to_string(id->get<std::uint64_t>())
                                                              : std::to_string(id->get<std::int64_t>()));
    return demo_file_name(item);
}

std::expected<fs::path, std::string> download_direct_demo(const DirectDownloadSettings& settings, FetchedDemos& demos,
                                                          const std::atomic<bool>& cancel_requested,
                                                          const nlohmann::json& item,
                                                          const DownloadProgress& progress) {
    const auto name = demo_target_name(item);
    if (!name) return std::unexpected(name.error());
    const auto link_field = item.find("demo_link");
    const std::string link =
        link_field != item.end() && link_field->is_string() ? link_field->get<std::string>() : std::string();
    const auto on_storage = [&](std::string_view address) {
        return is_direct_storage_url(address, settings.storage_domain);
    };
    // The item's own "demo_link" is what gets fetched, and it must be on the storage domain as
    // well.
    if (!on_storage(link)) return std::unexpected(std::string("Descarga de HLTV todavía no soportada"));

    // The demo that an earlier fetch of this link left is taken again, whatever name it
    // has, when this item picks the same demo of the archive.
    const FetchRecord record(settings.fetch_record, settings.demos_dir);
    const RecordedFetch earlier = settings.fetch_record.empty() ? RecordedFetch{} : record.demos_of(link);
    if (!earlier.archive_demos.empty()) {
        const std::vector<fs::path> names(earlier.archive_demos.begin(), earlier.archive_demos.end());
        // The recorded archive names go through the same choose_demo as a fresh extraction, so the
        // same item picks the same archive member; that demo is reused only while the record lists
        // it as intact.
        const std::string picked = choose_demo(*name, names).filename().string();
        if (const auto kept = std::ranges::find(earlier.intact, picked, &PlacedDemo::archive_name);
            kept != earlier.intact.end()) {
            list_for_deletion(demos, kept->path);
            return kept->path;
        }
    }
    const auto target = free_demo_path(settings.demos_dir, *name, cancel_requested);
    if (!target) return std::unexpected(target.error());
    // The reserved path is listed before anything is written there, so it is already in the job's
    // deletion list whichever later step fails.
    list_for_deletion(demos, *target);

    auto client = platform::HttpClient::create(
        {.total_timeout = settings.total_timeout,
         .stall_timeout = settings.stall_timeout,
         .cancel = &cancel_requested,
         .protocols = platform::Protocols::Https,
         .ca_file = settings.ca_file,
         .check_redirect = [&](std::string_view address) -> std::expected<void, std::string> {
             if (on_storage(address)) return {};
             return std::unexpected(fmt::format("redirección fuera del almacenamiento: {}", address));
         }});
    if (!client) return std::unexpected(fmt::format("http client: {}", client.error()));

    DownloadScratch scratch;
    platform::UniqueFd archive_fd;
    std::optional<std::uint64_t> total;
    std::uint64_t done = 0;
    std::optional<int> reported;
    const auto too_large = [&] {
        return std::unexpected(fmt::format("descarga: el archivo pasa de {} bytes", settings.max_archive_bytes));
    };
    const auto on_head = [&](const platform::ResponseHead& head) -> std::expected<void, std::string> {
        if (head.status < 200 || head.status > 299)
            return std::unexpected(fmt::format("descarga: HTTP {}", platform::status_with_reason(head.status)));
        if (head.content_length && *head.content_length > settings.max_archive_bytes) return too_large();
        // A zero or missing length leaves `total` unset, so no percentage is computed and nothing
        // is divided by zero.
        if (head.content_length && *head.content_length > 0) total = head.content_length;
        std::string pattern = (settings.demos_dir / ".download-XXXXXX.7z").string();
        // The suffix length 3 keeps ".7z" after the random part; the file is created only after
        // the status and length checks have passed.
        archive_fd = platform::UniqueFd(::mkostemps(pattern.data(), 3, O_CLOEXEC));
        if (archive_fd.get() < 0) return std::unexpected(fmt::format("crear .7z: {}", std::strerror(errno)));
        scratch.archive = pattern;
        if (cancel_requested.load()) return std::unexpected(std::string(kCancelled));
        return {};
    };
    const auto on_body = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        // Written as a subtraction so that done + size cannot overflow; done never passes the cap,
        // so the subtraction cannot wrap either.
        if (piece.size() > settings.max_archive_bytes - done) return too_large();
        if (auto written = platform::write_all(archive_fd.get(), piece.data(), piece.size()); !written)
            return std::unexpected("escribiendo .7z: " + written.error());
        done += piece.size();
        if (total) {
            // The download fills 0 to 90 percent: 450 of 1000 bytes gives 450 * 90 / 1000 = 40.
            // Progress is reported only when the whole percent changes.
            const int percent = static_cast<int>(std::min<std::uint64_t>(done, *total) * 90 / *total);
            if (percent != reported) {
                reported = percent;
                progress(percent, "Downloading demo...");
            }
        }
        if (cancel_requested.load()) return std::unexpected(std::string(kCancelled));
        return {};
    };
    bool handler_failed = false;
    const auto fetched = (*client)->get(
        link,
        [&](const platform::ResponseHead& head) {
            auto result = on_head(head);
            // Records whether the latest handler call failed, so an error from these handlers is
            // passed on as its own message rather than wrapped as a transfer error.
            handler_failed = !result;
            return result;
        },
        [&](std::span<const char> piece) {
            auto result = on_body(piece);
            handler_failed = !result;
            return result;
        });
    // Read before the descriptor is closed: an open archive means a head was accepted, so a later
    // failure happened while reading the body.
    const bool archive_opened = archive_fd.get() >= 0;
    // Closed on every path before the result is judged; its error is reported only when the
    // transfer itself succeeded.
    const int closed = archive_fd.close();
    if (!fetched) {
        if (handler_failed) return std::unexpected(fetched.error());
        if (fetched.error() == platform::kRequestCancelled) return std::unexpected(std::string(kCancelled));
        return std::unexpected(
            fmt::format("{}: {}", archive_opened ? "leyendo descarga" : "descarga", fetched.error()));
    }
    if (closed != 0) return std::unexpected(fmt::format("escribiendo .7z: {}", std::strerror(errno)));
    if (!archive_opened) return std::unexpected(std::string("descarga: the answer ended before its headers"));

    progress(92, "Extracting demo...");
    std::string folder_pattern = (settings.demos_dir / ".extract-XXXXXX").string();
    if (!::mkdtemp(folder_pattern.data()))
        return std::unexpected(fmt::format("mkdir extract: {}", std::strerror(errno)));
    scratch.folder = folder_pattern;
    if (auto extracted = platform::extract_archive(platform::ArchiveFormat::SevenZip, scratch.archive, scratch.folder,
                                                   settings.limits, &cancel_requested);
        !extracted) {
        // A failed extraction after a cancel request is reported as the cancel, not with the
        // extractor's message.
        if (cancel_requested.load()) return std::unexpected(std::string(kCancelled));
        return std::unexpected(fmt::format("extraer 7z: {}", extracted.error()));
    }
    const auto in_archive = find_dem_files(scratch.folder);
    if (in_archive.empty()) return std::unexpected(std::string("no se encontró .dem en el archivo"));
    const fs::path found = choose_demo(*name, in_archive);
    std::error_code ec;
    // On error file_size gives -1 converted to its unsigned type, so ec is checked as well; an
    // empty demo is refused either way.
    if (fs::file_size(found, ec) == 0 || ec) return std::unexpected(std::string("el .dem extraído quedó vacío"));
    auto placed = move_demo_into(found, settings.demos_dir, *name, cancel_requested);
    if (!placed) return placed;
    if (*placed != *target) list_for_deletion(demos, *placed);  // another writer took the name meanwhile
    if (!settings.fetch_record.empty()) {
        const std::string archive_name = found.filename().string();
        std::vector<PlacedDemo> kept;
        // The new entry replaces any earlier one for the same archive member; entries for other
        // members that are still intact are kept.
        std::ranges::copy_if(earlier.intact, std::back_inserter(kept),
                             [&](const PlacedDemo& demo) { return demo.archive_name != archive_name; });
        kept.push_back({archive_name, *placed});
        std::vector<std::string> names;
        // Every demo of the archive is recorded as a path relative to the extraction folder, with
        // '/' separators, so a later fetch can choose among them without downloading again.
        for (const auto& demo : in_archive) names.push_back(demo.lexically_relative(scratch.folder).generic_string());
        record.remember(link, kept, names);
    }
    progress(100, "Demo downloaded");
    return placed;
}

}  // namespace reelvane::downloads
