/*
 * Finds the job's Demos folder and fetches a demo into it, choosing the download route from the
 * link. job_demos_dir only builds the path, while demos_dir also creates the folder.
 * fetch_job_demo makes a progress callback and then picks a route. It either runs the direct
 * download on the blocking task pool and waits for its result, or runs the site download on the
 * calling thread. It gives back the fetched path as text.
 */
#include "recorder/demo_fetch.h"

#include <fmt/format.h>

#include "recorder/direct_download.h"
#include "recorder/job_context.h"
#include "recorder/job_events.h"
#include "recorder/site_download.h"
#include "recorder/utf8_text.h"

namespace reelvane::recorder {

std::optional<std::filesystem::path> job_demos_dir(const SettingsStore& settings) {
    // Empty when the resource folder is unknown; nothing is created here, so callers that only
    // need the path never touch the disk.
    if (!settings.resource_dir()) return std::nullopt;
    return *settings.resource_dir() / "Demos";
}

namespace {

std::expected<std::filesystem::path, std::string> demos_dir(const SettingsStore& settings) {
    const auto folder = job_demos_dir(settings);
    if (!folder) return std::unexpected(std::string("resource_dir: la carpeta del programa no se conoce"));
    std::error_code ec;
    // Succeeds as well when the folder already exists, so each job reuses it; any other failure
    // becomes the error text.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return std::unexpected(fmt::format("crear Demos: {}", ec.message()));
    return *folder;
}

}  // namespace

std::expected<std::string, std::string> fetch_job_demo(const JobContext& context, const nlohmann::json& item,
                                                       const nlohmann::json& queue_id, const std::string& link) {
    const auto folder = demos_dir(context.settings);
    if (!folder) return std::unexpected(folder.error());
    const DemoSources& sources = context.demo_sources;
    // Each report is step 0 of 7 in the "downloading" stage, passing on the downloader's percent
    // and message; it captures by reference, so it must not be called after this function returns.
    const DownloadProgress progress = [&](int percent, const std::string& message) {
        emit_recording_progress(context.shell, queue_id, 0, 7, percent, "downloading", "downloadingDemo", message,
                                nlohmann::json::object());
    };

    std::expected<std::filesystem::path, std::string> fetched;
    if (is_direct_storage_url(link, sources.storage_domain)) {
        const DirectDownloadSettings settings{
            .demos_dir = *folder, .storage_domain = sources.storage_domain, .ca_file = sources.ca_file};
        auto task = context.tasks.spawn_blocking(
            [&] { return download_direct_demo(settings, context.state, item, progress); });
        try {
            fetched = task.get();
        } catch (const std::exception& error) {
            return std::unexpected(fmt::format("join descarga: {}", error.what()));
        }
    } else {
        const SiteDownloadSettings settings{.demos_dir = *folder, .base_url = sources.site_base_url};
        fetched = download_from_site(context.shell, settings, context.state, item, link, progress);
    }
    if (!fetched) return std::unexpected(fetched.error());
    return path_text(*fetched);
}

}  // namespace reelvane::recorder
