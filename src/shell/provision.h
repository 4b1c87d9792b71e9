#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace reelvane {

// The payload of "provision-status": a fixed record, written in the order phase,
// message, percent. `percent` is null when no percentage applies.
struct ProvisionStatus {
    std::string phase;  // "update", "hud", "obs", "ffmpeg", "ready" or "app"
    std::string message;
    std::optional<std::uint32_t> percent;
};

nlohmann::ordered_json provision_status_json(const ProvisionStatus& status);

// Sends one "provision-status" event to every webview. Never fails: emission errors are
// dropped.
void emit_provision_status(App& app, std::string_view phase, std::string_view message,
                           std::optional<std::uint32_t> percent);

// Time settings of a tool download.
struct DownloadLimits {
    std::chrono::milliseconds timeout{300'000};  // per attempt, for the whole request
    int attempts = 3;
    std::chrono::milliseconds pause{2'000};  // between attempts
};

// Downloads `url` into `destination`, sending "{label}… {percent}%" statuses with
// `phase` whenever the whole percent of an announced size changes. Fails on a non-2xx
// status ("HTTP 404 Not Found"), a transport, file or write error, or a file of fewer
// than 1000 bytes (deleted); retries up to `limits.attempts` times with a retry line on
// standard error. Blocks the calling thread for the whole download.
std::expected<void, std::string> download_with_progress(App& app, std::string_view url,
                                                        const std::filesystem::path& destination,
                                                        std::string_view phase, std::string_view label,
                                                        const DownloadLimits& limits = {});

// Extracts a ZIP archive into `destination` (see platform::ZipArchive::extract_all for
// what is checked). Errors begin "abriendo zip: ", "leyendo zip: " or "extrayendo zip: ".
// Blocks on the disk.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

// Like extract_zip, but refuses the whole archive before writing anything when it is
// empty or one of its entries does not lie below the top-level folder `top` ("OBS"); the
// archive's links must stay inside "<destination>/<top>".
std::expected<void, std::string> extract_zip_folder(const std::filesystem::path& archive,
                                                    const std::filesystem::path& destination, std::string_view top);

// Makes "<resource folder>/ffmpeg" hold the ffmpeg executable (this platform's name) and
// "version.txt" with "7.1.5". A new archive is downloaded, checked against the build's
// pinned SHA-256, extracted beside the old folder and swapped in only when it holds the
// executable at its top level and that executable, made runnable, starts once with
// "-version" ("ffmpeg -version falló: …" otherwise), so a failed update keeps the
// working ffmpeg. Calls are
// serialised by one process-wide lock. Blocks for the whole download.
std::expected<void, std::string> ensure_ffmpeg(App& app, const std::filesystem::path& resource_dir,
                                               const DownloadLimits& limits = {});

// Provisions the HUD program, OBS Studio and ffmpeg into the resource folder and sends
// "Ready" (100); the first failure of the HUD program or OBS ends it with its error text
// (an ffmpeg failure is only logged). Downloads are checked against the build's pinned
// digests before they are moved or extracted; the HUD program and OBS's launcher are
// made runnable whatever modes their download carried. Blocks for every download.
std::expected<void, std::string> provision_tools(App& app, const std::filesystem::path& resource_dir,
                                                 const DownloadLimits& limits = {});

// A folder of this user only (0700) with a fresh name below `parent`, removed with its
// contents when the object goes.
class PrivateFolder {
public:
    static std::expected<std::unique_ptr<PrivateFolder>, std::string> create(const std::filesystem::path& parent,
                                                                             std::string_view prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Renames `from` to `to` (replacing it); when the two lie on different file systems,
// copies and then deletes the source instead. The system's error text on failure.
std::expected<void, std::string> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace reelvane
