/*
 * Puts the external tools the app needs (the HUD program, OBS and ffmpeg) into a resource folder
 * and reports progress to the page through "provision-status" events. Each tool is downloaded over
 * HTTP with retries into a PrivateFolder, checked against a pinned SHA-256 digest, then moved or
 * extracted into a staging folder inside the resource folder and renamed into its final place, so
 * a half-finished install never carries the final name. PrivateFolder deletes itself with its
 * contents, so any early return also removes partial downloads and staging. provision_tools runs
 * the HUD program, OBS and ffmpeg in that order; ensure_ffmpeg also works alone and is serialised
 * by a process-wide lock.
 */
#include "shell/provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/file_replace.h"
#include "common/log.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/obs_paths.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/zip_reader.h"
#include "webview/page_events.h"

namespace reelvane {

namespace fs = std::filesystem;

namespace {

// Used three ways: in the archive URL, compared with the trimmed contents of version.txt, and
// written to that file after an install.
constexpr std::string_view kFfmpegVersion = "7.1.5";
// A finished download smaller than this many bytes is deleted and counts as a failed attempt.
constexpr std::uintmax_t kSmallestDownload = 1000;
// Time allowed for the "-version" start check before it counts as a failure.
constexpr std::chrono::seconds kFfmpegStartLimit{20};

// Reads errno when called, so it must follow the failing system call before anything else can
// change errno.
std::string errno_text() { return std::strerror(errno); }

// Owns one raw file descriptor. The destructor closes it and drops any close error; an explicit
// close() reports that error.
class OutputFile {
public:
    ~OutputFile() { close(); }
    std::expected<void, std::string> open(const fs::path& path) {
        // Reopening first closes the previous descriptor, so one object never holds two.
        close();
        // O_TRUNC makes each retry overwrite the previous attempt's bytes, and O_CLOEXEC keeps the
        // descriptor from being inherited by programs started with exec.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return std::unexpected(errno_text());
        return {};
    }
    bool is_open() const { return fd_ >= 0; }
    std::expected<void, std::string> write(std::span<const char> bytes) {
        // Short writes advance the span and the loop writes the rest; EINTR restarts the same
        // write.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_text());
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    std::expected<void, std::string> close() {
        // Closing an unopened or already closed file succeeds doing nothing, so the destructor
        // after an explicit close() is harmless.
        if (fd_ < 0) return {};
        const int result = ::close(fd_);
        // The descriptor is marked closed before the result is checked, so a failed close is never
        // attempted again.
        fd_ = -1;
        if (result != 0) return std::unexpected(errno_text());
        return {};
    }

private:
    int fd_ = -1;
};

// One download attempt into `destination`.
std::expected<void, std::string> download_once(App& app, platform::HttpClient& client, std::string_view url,
                                               const fs::path& destination, std::string_view phase,
                                               std::string_view label) {
    OutputFile file;
    // Set only for a positive announced length; with no length or a zero length, no percentage
    // statuses are sent.
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::optional<std::uint32_t> last_percent;

    platform::HeadHandler on_head = [&](const platform::ResponseHead& head) -> std::expected<void, std::string> {
        // A non-2xx status fails before the file is opened, so an existing destination is not
        // truncated.
        if (head.status < 200 || head.status > 299)
            return std::unexpected(fmt::format("HTTP {}", platform::status_with_reason(head.status)));
        if (auto opened = file.open(destination); !opened) return opened;
        if (head.content_length && *head.content_length > 0) total = head.content_length;
        return {};
    };
    platform::BodyHandler on_body = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        if (auto written = file.write(piece); !written) return written;
        received += piece.size();
        if (total) {
            // Example: total 2000 received in pieces of 500 gives 25, 50, 75 and 100, one status
            // each; repeated equal percents are skipped.
            const auto percent = static_cast<std::uint32_t>(received * 100 / *total);
            if (percent != last_percent) {
                last_percent = percent;
                emit_provision_status(app, phase, fmt::format("{}… {}%", label, percent), percent);
            }
        }
        return {};
    };
    auto head = client.get(url, on_head, on_body);
    // A failed request passes on its error text unchanged.
    if (!head) return std::unexpected(head.error());
    // A bodiless 2xx answer still leaves an (empty) file to judge.
    if (!file.is_open()) {
        if (auto opened = file.open(destination); !opened) return opened;
    }
    // A close error fails the attempt, since the written bytes may not have reached the file.
    if (auto closed = file.close(); !closed) return closed;

    std::error_code ec;
    // The size is read from disk after closing, so it covers exactly what was written.
    const auto size = fs::file_size(destination, ec);
    if (ec) return std::unexpected(ec.message());
    if (size < kSmallestDownload) {
        // Any removal error is ignored; the small size alone fails the attempt.
        fs::remove(destination, ec);
        return std::unexpected(std::string("archivo descargado inválido (demasiado pequeño)"));
    }
    return {};
}

std::expected<std::unique_ptr<platform::ZipArchive>, std::string> open_zip(const fs::path& archive) {
    auto opened = platform::ZipArchive::open(archive);
    if (!opened) {
        // The prefix tells whether the archive could not be opened or its contents could not be
        // read.
        const bool at_open = opened.error().stage == platform::ZipArchive::OpenError::Stage::Open;
        return std::unexpected(fmt::format("{}: {}", at_open ? "abriendo zip" : "leyendo zip", opened.error().message));
    }
    return std::move(*opened);
}

// Checks a downloaded file against a pinned digest; a mismatch deletes it.
std::expected<void, std::string> check_digest(const fs::path& file, const std::string& expected,
                                              std::string_view what) {
    // Compared as exact hex text, so the pinned value must match the digest's letter case.
    auto digest = platform::sha256_file_hex(file);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected) {
        std::error_code ec;
        fs::remove(file, ec);
        return std::unexpected(fmt::format("sha256 de {} no coincide (esperado {}, got {})", what, expected, *digest));
    }
    return {};
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status makes a dangling link count as present; an error while checking counts as
    // absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// An unreadable file or content that is not valid UTF-8 gives the empty text, which never equals
// the pinned version, so a damaged version.txt leads to a reinstall.
std::string read_text_or_empty(const fs::path& path) {
    auto read = read_regular_file(path);
    if (!read) return {};
    std::string content = std::move(*read);
    // The JSON dump throws on invalid UTF-8; its output is not used, it only serves as the check.
    try {
        (void)nlohmann::json(content).dump();
    } catch (const nlohmann::json::exception&) {
        return {};  // not valid UTF-8
    }
    return content;
}

// rwxr-xr-x: installed programs must run whatever modes their archive carried.
std::expected<void, std::string> make_executable(const fs::path& path) {
    std::error_code ec;
    // Mode 0755, whatever bits were there before.
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Starts the program once with "-version"; an installed ffmpeg that cannot is no install.
std::expected<void, std::string> check_ffmpeg_starts(const fs::path& executable) {
    // One failure message covers a start error or the time limit being passed (run_to_end's text);
    // a separate one covers a nonzero exit code.
    auto code = platform::run_to_end({.argv = {executable.string(), "-version"}}, kFfmpegStartLimit);
    if (!code) return std::unexpected(fmt::format("ffmpeg -version falló: {}", code.error()));
    if (*code != 0) return std::unexpected(fmt::format("ffmpeg -version falló: código de salida {}", *code));
    return {};
}

// Creates or truncates the file; a close error is returned like a write error.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view content) {
    OutputFile file;
    if (auto opened = file.open(path); !opened) return opened;
    if (auto written = file.write(content); !written) return written;
    return file.close();
}

std::expected<void, std::string> provision_hud(App& app, const fs::path& resource_dir, const fs::path& downloads,
                                               const DownloadLimits& limits) {
    // An existing entry at the target, even a dangling link, means the HUD program counts as
    // installed and nothing is downloaded.
    const fs::path target = resource_dir / platform::native_image_name(app.build().image_names.hud);
    if (entry_exists(target)) return {};
    const fs::path part = downloads / "overdeck.exe.part";
    if (auto got = download_with_progress(app, app.build().installers_base_url + "/overdeck.exe", part, "hud",
                                          "Downloading Reelvane HUD", limits);
        !got)
        return got;
    // The digest check runs before the move, so an unchecked program never gets the target name.
    if (auto checked = check_digest(part, app.build().hud_program_sha256, "overdeck"); !checked) return checked;
    std::error_code ec;
    fs::remove(target, ec);
    if (auto moved = move_file(part, target); !moved) return std::unexpected("moviendo HUD: " + moved.error());
    // A failure to set the mode uses the same "moviendo HUD" prefix as a failed move.
    if (auto runnable = make_executable(target); !runnable) return std::unexpected("moviendo HUD: " + runnable.error());
    return {};
}

std::expected<void, std::string> provision_obs(App& app, const fs::path& resource_dir, const fs::path& downloads,
                                               const DownloadLimits& limits) {
    const fs::path target = resource_dir / "OBS";
    // The OBS folder's presence alone means OBS counts as installed.
    if (entry_exists(target)) return {};
    const fs::path archive = downloads / "reelvane_OBS.zip";
    if (auto got = download_with_progress(app, app.build().installers_base_url + "/OBS.zip", archive, "obs",
                                          "Downloading OBS", limits);
        !got)
        return got;
    if (auto checked = check_digest(archive, app.build().obs_archive_sha256, "OBS"); !checked) return checked;
    emit_provision_status(app, "obs", "Extracting OBS…", std::nullopt);

    // Extracted beside its final place and renamed in whole, so a broken extraction never
    // leaves an "OBS" folder that looks installed.
    auto staging = PrivateFolder::create(resource_dir, ".OBS.staging-");
    if (!staging) return std::unexpected(staging.error());
    // Extraction fills <staging>/OBS, which the rename below moves in whole.
    if (auto extracted = extract_zip_folder(archive, (*staging)->path(), "OBS"); !extracted) return extracted;
    std::error_code ec;
    const fs::path launcher =
        (*staging)->path() / "OBS" / platform::obs_executable_relative(app.build().image_names.obs);
    // The launcher is made runnable only when it exists as a regular file; an archive without it
    // is not refused here.
    if (fs::is_regular_file(launcher, ec)) {
        if (auto runnable = make_executable(launcher); !runnable)
            return std::unexpected(fmt::format("extrayendo zip: {}: {}", launcher.string(), runnable.error()));
    }
    // Staging lives inside the resource folder, so this rename stays on one file system.
    fs::rename((*staging)->path() / "OBS", target, ec);
    if (ec) return std::unexpected(fmt::format("moviendo OBS: {}", ec.message()));
    // Errors from setting the mode and from removing the archive are not reported; OBS already
    // counts as installed.
    fs::permissions(target,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    fs::remove(archive, ec);
    return {};
}

}  // namespace

nlohmann::ordered_json provision_status_json(const ProvisionStatus& status) {
    // A missing percent is written as JSON null; ordered_json keeps the keys in the order phase,
    // message, percent.
    return {{"phase", status.phase},
            {"message", status.message},
            {"percent", status.percent ? nlohmann::ordered_json(*status.percent) : nlohmann::ordered_json(nullptr)}};
}

void emit_provision_status(App& app, std::string_view phase, std::string_view message,
                           std::optional<std::uint32_t> percent) {
    const ProvisionStatus status{std::string(phase), std::string(message), percent};
    (void)app.shell().emit("provision-status", provision_status_json(status));
}

std::expected<void, std::string> download_with_progress(App& app, std::string_view url, const fs::path& destination,
                                                        std::string_view phase, std::string_view label,
                                                        const DownloadLimits& limits) {
    // One client serves every attempt; it allows the URL's protocols, follows up to 5 redirects
    // and limits each request to limits.timeout.
    auto client = platform::HttpClient::create(
        {.total_timeout = limits.timeout, .protocols = platform::protocols_of(url), .max_redirects = 5});
    if (!client) return std::unexpected("http client: " + client.error());
    std::string last_error;
    // Example: with attempts = 3, two failures each write a retry line and pause, and the third
    // failure returns at once; with attempts ≤ 0 nothing is tried and the error carries an empty
    // reason.
    for (int attempt = 1; attempt <= limits.attempts; ++attempt) {
        auto done = download_once(app, **client, url, destination, phase, label);
        if (done) return {};
        last_error = done.error();
        if (attempt < limits.attempts) {
            webview::write_diagnostic(fmt::format("reintentando descarga de {}: {}", url, last_error));
            std::this_thread::sleep_for(limits.pause);
        }
    }
    return std::unexpected(fmt::format("descarga falló ({}): {}", url, last_error));
}

std::expected<void, std::string> extract_zip(const fs::path& archive, const fs::path& destination) {
    auto zip = open_zip(archive);
    if (!zip) return std::unexpected(zip.error());
    if (auto extracted = (*zip)->extract_all(destination); !extracted)
        return std::unexpected("extrayendo zip: " + extracted.error());
    return {};
}

std::expected<void, std::string> extract_zip_folder(const fs::path& archive, const fs::path& destination,
                                                    std::string_view top) {
    auto zip = open_zip(archive);
    if (!zip) return std::unexpected(zip.error());
    // An empty archive is refused, since it holds no folder at all.
    if ((*zip)->entries().empty())
        return std::unexpected(fmt::format("extrayendo zip: el zip de {0} no contiene la carpeta {0}", top));
    for (const auto& entry : (*zip)->entries()) {
        auto parts = platform::archive_relative_components(entry.name);
        // Every entry must lie under `top`: "OBS/bin/x" passes, while "other/x", a plain file
        // named "OBS" or a name that does not split into parts refuses the whole archive.
        if (!parts || parts->empty() || (*parts)[0] != top || (parts->size() == 1 && !entry.is_directory()))
            return std::unexpected(fmt::format("extrayendo zip: {}: entrada fuera de {}/", entry.name, top));
    }
    // The folder is extracted as the root of its own, so its links cannot reach the
    // folder around it, which the caller does not keep.
    if (auto extracted = (*zip)->extract_all(destination / top, {}, top); !extracted)
        return std::unexpected("extrayendo zip: " + extracted.error());
    return {};
}

std::expected<void, std::string> ensure_ffmpeg(App& app, const fs::path& resource_dir, const DownloadLimits& limits) {
    // Overlapping calls would work on one folder at once.
    static std::mutex one_at_a_time;
    // The lock is held through the whole download and swap, so a second caller waits and then sees
    // the finished install.
    std::lock_guard guard(one_at_a_time);

    const fs::path folder = resource_dir / "ffmpeg";
    const std::string executable = platform::native_image_name("ffmpeg.exe");
    // A missing version.txt gives the empty text, which forces a download.
    const std::string installed{trim_ascii_space(read_text_or_empty(folder / "version.txt"))};
    // Both conditions are needed: the executable present and the recorded version equal to the
    // pinned one.
    if (entry_exists(folder / executable) && installed == kFfmpegVersion) return {};

    const std::string url = fmt::format("{}/ffmpeg-{}.zip", app.build().installers_base_url, kFfmpegVersion);
    app_log("provision", fmt::format("descargando ffmpeg {} (instalado: '{}')", kFfmpegVersion, installed));

    // The archive's folder and its contents are removed whenever this function returns.
    auto downloads = PrivateFolder::create(app.folders().temp_dir, "reelvane-");
    if (!downloads) return std::unexpected(downloads.error());
    const fs::path archive = (*downloads)->path() / "reelvane_ffmpeg.zip";
    if (auto got = download_with_progress(app, url, archive, "ffmpeg", "Downloading video encoder", limits); !got)
        return got;
    if (auto checked = check_digest(archive, app.build().ffmpeg_archive_sha256, "ffmpeg"); !checked) return checked;
    emit_provision_status(app, "ffmpeg", "Extracting video encoder…", std::nullopt);

    std::error_code ec;
    fs::create_directories(resource_dir, ec);
    if (ec) return std::unexpected(fmt::format("creando {}: {}", resource_dir.string(), ec.message()));
    // Staging inside the resource folder keeps the swap renames on one file system.
    auto staging = PrivateFolder::create(resource_dir, ".ffmpeg.new-");
    if (!staging) return std::unexpected(fmt::format("creando {}: {}", folder.string(), staging.error()));
    const fs::path fresh = (*staging)->path() / "ffmpeg";
    fs::create_directory(fresh, ec);
    if (ec) return std::unexpected(fmt::format("creando {}: {}", fresh.string(), ec.message()));
    if (auto extracted = extract_zip(archive, fresh); !extracted) return extracted;
    // The executable must sit at the archive's top level, not inside a subfolder.
    if (!entry_exists(fresh / executable))
        return std::unexpected(std::string("el zip de ffmpeg no contiene ffmpeg.exe en la raíz"));
    if (auto runnable = make_executable(fresh / executable); !runnable)
        return std::unexpected(fmt::format("creando {}: {}", (fresh / executable).string(), runnable.error()));
    // Every check runs before the old folder is touched, so any failure here leaves the working
    // install as it was and lets the staging folder be removed.
    if (auto started = check_ffmpeg_starts(fresh / executable); !started) return started;
    // version.txt is written last, so only a fully checked folder records the pinned version.
    if (auto written = write_file(fresh / "version.txt", kFfmpegVersion); !written)
        return std::unexpected("version.txt: " + written.error());

    // Swap: the old folder moves aside, the new one takes its name, the old one goes.
    const fs::path old = (*staging)->path() / "ffmpeg.old";
    // Moving the old folder into staging means it is deleted along with staging when the function
    // returns.
    const bool had_old = entry_exists(folder);
    if (had_old) {
        fs::rename(folder, old, ec);
        if (ec) return std::unexpected(fmt::format("creando {}: {}", folder.string(), ec.message()));
    }
    // If the new folder cannot take the name, the old one is moved back; a failure of that restore
    // is not reported.
    fs::rename(fresh, folder, ec);
    if (ec) {
        std::error_code ignored;
        if (had_old) fs::rename(old, folder, ignored);
        return std::unexpected(fmt::format("creando {}: {}", folder.string(), ec.message()));
    }
    // A failure to set the mode is not reported; the install already counts as done.
    fs::permissions(folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    app_log("provision", fmt::format("ffmpeg {} instalado OK", kFfmpegVersion));
    return {};
}

std::expected<void, std::string> provision_tools(App& app, const fs::path& resource_dir, const DownloadLimits& limits) {
    std::error_code ec;
    fs::create_directories(resource_dir, ec);
    if (ec) return std::unexpected(fmt::format("creando {}: {}", resource_dir.string(), ec.message()));
    {
        // Downloads land in a folder of this user only, never a fixed name in the shared one.
        std::unique_ptr<PrivateFolder> downloads;
        auto need_download = [&]() -> std::expected<void, std::string> {
            if (downloads) return {};
            auto made = PrivateFolder::create(app.folders().temp_dir, "reelvane-");
            if (!made) return std::unexpected(made.error());
            downloads = std::move(*made);
            return {};
        };
        // The HUD program comes first; its failure ends provisioning before OBS and ffmpeg, and no
        // "Ready" status is sent.
        if (!entry_exists(resource_dir / platform::native_image_name(app.build().image_names.hud))) {
            if (auto made = need_download(); !made) return made;
            if (auto done = provision_hud(app, resource_dir, downloads->path(), limits); !done) return done;
        }
        if (!entry_exists(resource_dir / "OBS")) {
            if (auto made = need_download(); !made) return made;
            if (auto done = provision_obs(app, resource_dir, downloads->path(), limits); !done) return done;
        }
    }
    // An ffmpeg failure is only logged: provisioning still succeeds and sends "Ready".
    if (auto ffmpeg = ensure_ffmpeg(app, resource_dir, limits); !ffmpeg)
        app_log("provision", fmt::format("ffmpeg provisioning falló: {}", ffmpeg.error()));
    emit_provision_status(app, "ready", "Ready", 100);
    return {};
}

std::expected<std::unique_ptr<PrivateFolder>, std::string> PrivateFolder::create(const fs::path& parent,
                                                                                 std::string_view prefix) {
    // mkdtemp replaces the trailing six X's in place, so `pattern` then holds the created folder's
    // path.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(fmt::format("{}: {}", pattern, errno_text()));  // mkdtemp makes it 0700
    // The constructor is private, so create is the only way to get one; make_unique cannot reach a
    // private constructor, hence the plain new.
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(fs::path(pattern)));
}

PrivateFolder::~PrivateFolder() {
    std::error_code ec;
    // Removal errors are dropped, since a destructor has no way to report them.
    fs::remove_all(path_, ec);
}

std::expected<void, std::string> move_file(const fs::path& from, const fs::path& to) {
    // On one file system this rename replaces `to` in one step.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) return std::unexpected(errno_text());
    // Across file systems: copy beside the target, then rename into place.
    const fs::path partial = to.string() + ".partial";
    std::error_code ec;
    fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(partial, ec);
        return std::unexpected(ec.message());
    }
    if (::rename(partial.c_str(), to.c_str()) != 0) {
        const std::string error = errno_text();
        fs::remove(partial, ec);
        return std::unexpected(error);
    }
    // A failure to remove the source is ignored; the target is already complete.
    fs::remove(from, ec);
    return {};
}

}  // namespace reelvane
