/*
 * Finds and creates the Demos folder from the settings and sends a demo fetch down one of two
 * download paths. fetch_demo picks the direct storage download or the demo site by the link's
 * host, gives both the same Demos folder and fetch record, and turns the resulting path into UTF-8
 * text.
 */
#include "downloads/demo_fetch.h"

#include <fmt/format.h>

#include "common/utf8_text.h"
#include "downloads/site_download.h"

namespace reelvane::downloads {

std::optional<std::filesystem::path> job_demos_dir(const SettingsStore& settings) {
    if (!settings.resource_dir()) return std::nullopt;
    // When no resource folder is known there is no Demos folder; demos_dir turns that into an
    // error.
    return *settings.resource_dir() / "Demos";
}

namespace {

std::expected<std::filesystem::path, std::string> demos_dir(const SettingsStore& settings) {
    const auto folder = job_demos_dir(settings);
    if (!folder) return std::unexpected(std::string("resource_dir: la carpeta del programa no se conoce"));
    std::error_code ec;
    // create_directories succeeds when the folder is already there, so every fetch can call it.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return std::unexpected(fmt::format("crear Demos: {}", ec.message()));
    return *folder;
}

}  // namespace

std::expected<std::string, std::string> fetch_demo(const DemoFetchContext& context, const nlohmann::json& item,
                                                   const std::string& link, const DownloadProgress& progress) {
    const auto folder = demos_dir(context.settings);
    if (!folder) return std::unexpected(folder.error());
    const DemoSources& sources = context.sources;
    // The record sits in the resource folder itself, the parent of Demos.
    const std::filesystem::path record = folder->parent_path() / "fetched-demos.json";

    std::expected<std::filesystem::path, std::string> fetched;
    if (is_direct_storage_url(link, sources.storage_domain)) {
        const DirectDownloadSettings settings{.demos_dir = *folder,
                                              .storage_domain = sources.storage_domain,
                                              .ca_file = sources.ca_file,
                                              .fetch_record = record};
        // The lambda captures locals by reference, which holds because task.get() below waits for
        // it before they go out of scope; an exception it throws comes back through get().
        auto task = context.tasks.spawn_blocking(
            [&] { return download_direct_demo(settings, context.demos, context.cancel_requested, item, progress); });
        try {
            fetched = task.get();
        } catch (const std::exception& error) {
            return std::unexpected(fmt::format("join descarga: {}", error.what()));
        }
    } else {
        const SiteDownloadSettings settings{
            .demos_dir = *folder, .base_url = sources.site_base_url, .fetch_record = record};
        // The site download runs on the calling thread.
        fetched =
            download_from_site(context.shell, settings, context.demos, context.cancel_requested, item, link, progress);
    }
    if (!fetched) return std::unexpected(fetched.error());
    return path_text(*fetched);
}

}  // namespace reelvane::downloads
