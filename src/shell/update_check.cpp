/*
 * Updates the program from a JSON manifest. check reads the manifest and compares its version with
 * compare_versions; when a newer version has a package for this build target, download streams the
 * zip into a private temporary folder while reporting progress. The package's minisign signature
 * is then verified with the build's public key, install swaps the files into the program's folder
 * with rollback, and the program restarts in place. updater_config gathers the paths, key, target
 * and current version from the App. A failed check is only logged and returns success, but any
 * failure after a newer version is found is returned.
 */
#include "shell/update_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/executable_path.h"
#include "common/json_parse.h"
#include "platform/build_target.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/self_restart.h"
#include "platform/zip_reader.h"
#include "shell/provision.h"
#include "webview/page_events.h"

#ifndef REELVANE_VERSION
#error "REELVANE_VERSION must name the program's version"
#endif

namespace reelvane {

namespace fs = std::filesystem;

namespace {

// The manifest body is read with a limit of 1 << 20 = 1,048,576 bytes.
constexpr std::size_t kManifestLimit = 1 << 20;

struct Version {
    std::vector<std::uint64_t> numbers;
    std::string pre;  // empty for a release
};

// An optional leading 'v' is removed, anything after '+' is dropped, and text after the first '-'
// becomes the pre-release. The rest is split on dots into decimal parts. For example,
// "v1.2.3-beta.1+abc" gives {1,2,3} with pre "beta.1".
std::expected<Version, std::string> parse_version(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with('v')) rest.remove_prefix(1);
    if (auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
    Version version;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        // A trailing dash with nothing after it, as in "1.2-", is rejected.
        if (version.pre.empty()) return std::unexpected(fmt::format("not a version: \"{}\"", text));
    }
    std::size_t start = 0;
    while (true) {
        auto end = rest.find('.', start);
        auto part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty parts reject "", "1." and "1..2". The 18-digit cap keeps stoull below 10^18, well
        // inside 64 bits. Leading zeros pass, so "01" reads as 1.
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return std::unexpected(fmt::format("not a version: \"{}\"", text));
        version.numbers.push_back(std::stoull(std::string(part)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return version;
}

struct Update {
    std::string version;
    std::string url;
    std::string signature;
};

std::expected<std::optional<Update>, std::string> check(const UpdaterConfig& config) {
    auto client = platform::HttpClient::create({.total_timeout = config.manifest_timeout,
                                                .protocols = platform::protocols_of(config.endpoint),
                                                .max_redirects = 5});
    if (!client) return std::unexpected(client.error());
    auto answer = (*client)->get_text(config.endpoint, kManifestLimit);
    if (!answer) return std::unexpected(answer.error());
    const auto& [head, body] = *answer;
    if (head.status < 200 || head.status > 299)
        return std::unexpected(fmt::format("manifest answered HTTP {}", platform::status_with_reason(head.status)));
    const auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(fmt::format("the update manifest is not JSON: {}", parsed.error()));
    const auto& manifest = *parsed;
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
        return std::unexpected(std::string("the update manifest is not valid"));
    const auto version = manifest["version"].get<std::string>();
    // Only a strictly newer manifest version continues. An equal or older one means no update, and
    // an unparsable one is an error.
    auto order = compare_versions(version, config.current_version);
    if (!order) return std::unexpected(order.error());
    if (*order <= 0) return std::nullopt;

    // A missing "platforms" becomes {} and simply means no package for this target. A "platforms"
    // that is present but not an object is an error.
    const auto platforms = manifest.value("platforms", nlohmann::json::object());
    if (!platforms.is_object()) return std::unexpected(std::string("the update manifest's platforms are not valid"));
    if (!platforms.contains(config.target)) {
        // A newer version may come for some processors only.
        webview::write_diagnostic(fmt::format("updater: no update for this processor: version {} has no package for {}",
                                              version, config.target));
        return std::nullopt;
    }
    const auto& entry = platforms[config.target];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
        return std::unexpected(fmt::format("the update manifest's entry for {} is not valid", config.target));
    return Update{version, entry["url"].get<std::string>(), entry["signature"].get<std::string>()};
}

std::expected<void, std::string> download(const UpdaterConfig& config, const Update& update, const fs::path& file,
                                          const UpdateStatusSink& status) {
    // The package must come from the same kind of host as the manifest.
    if (platform::protocols_of(update.url) != platform::protocols_of(config.endpoint))
        return std::unexpected(fmt::format("the update package address has another scheme: {}", update.url));
    // The protocols come from the endpoint; the check above has already required the package URL
    // to match them.
    auto client = platform::HttpClient::create({.total_timeout = config.download_timeout,
                                                .protocols = platform::protocols_of(config.endpoint),
                                                .max_redirects = 5});
    if (!client) return std::unexpected(client.error());
    // "wb" truncates any existing file at this path.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    // The guard closes the file on every early return. The final fclose releases it first, so a
    // close error can still be reported.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> guard(out, &std::fclose);
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    platform::HeadHandler on_head = [&](const platform::ResponseHead& head) -> std::expected<void, std::string> {
        if (head.status < 200 || head.status > 299)
            return std::unexpected(
                fmt::format("update download answered HTTP {}", platform::status_with_reason(head.status)));
        // A missing or zero length leaves no total, and progress is then sent without a percent.
        if (head.content_length && *head.content_length > 0) total = head.content_length;
        return {};
    };
    platform::BodyHandler on_body = [&](std::span<const char> piece) -> std::expected<void, std::string> {
        if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size())
            return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
        received += piece.size();
        std::optional<std::uint32_t> percent;
        // For example, 512 KiB received of 2 MiB gives 25.
        if (total) percent = static_cast<std::uint32_t>(received * 100 / *total);
        status("update", "Downloading update…", percent);
        return {};
    };
    auto head = (*client)->get(update.url, on_head, on_body);
    if (!head) return std::unexpected(head.error());
    if (std::fclose(guard.release()) != 0)
        return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    return {};
}

// The package's files (links included) and folders, relative to `root`, folders first
// and each list in path order.
std::expected<std::pair<std::vector<fs::path>, std::vector<fs::path>>, std::string> package_contents(
    const fs::path& root) {
    // The iterator does not follow links, so a link to a folder is listed as a file and its
    // contents are not walked.
    std::vector<fs::path> folders, files;
    std::error_code ec;
    // Any iteration error ends the loop, and the function then fails.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        auto relative = it->path().lexically_relative(root);
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(std::move(relative));
        else
            files.push_back(std::move(relative));
    }
    if (ec) return std::unexpected(fmt::format("installing the update: {}", ec.message()));
    // Paths compare element by element, so a parent folder sorts before its children and is
    // created first.
    std::ranges::sort(folders);
    std::ranges::sort(files);
    return std::pair{std::move(folders), std::move(files)};
}

// symlink_status counts a dangling link as present. Any other error gives type none, which also
// counts as present.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Extracts the package beside the program's files, then swaps each file in: the old copy
// moves aside first and is only dropped once every file is in place; a failure puts
// every old file back and removes what the update added, so the folder is never left
// half updated. A running executable may be replaced this way (its old image stays in use).
std::expected<void, std::string> install(const UpdaterConfig& config, const fs::path& package) {
    // Staging sits inside the install folder, so each rename below moves a file within one file
    // system.
    auto staging = PrivateFolder::create(config.install_dir, ".update-");
    if (!staging) return std::unexpected(staging.error());
    const fs::path fresh = (*staging)->path() / "new";
    const fs::path kept = (*staging)->path() / "old";
    // Extraction failures return before anything in the install folder has changed.
    if (auto extracted = extract_zip(package, fresh); !extracted) return extracted;
    auto contents = package_contents(fresh);
    if (!contents) return std::unexpected(contents.error());
    const auto& [folders, files] = *contents;

    std::vector<fs::path> made_folders;  // in the program's folder, in the order made
    std::vector<fs::path> swapped;       // files now taken from the update
    std::vector<fs::path> moved_aside;   // old files now in `kept`
    // Steps are undone in reverse: new files are removed, old ones are renamed back, and created
    // folders are removed deepest first. Errors are ignored.
    auto roll_back = [&] {
        std::error_code ignored;
        for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) fs::remove(config.install_dir / *it, ignored);
        for (auto it = moved_aside.rbegin(); it != moved_aside.rend(); ++it)
            fs::rename(kept / *it, config.install_dir / *it, ignored);
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) fs::remove(*it, ignored);
    };
    auto fail = [&](const fs::path& where, const std::string& error) -> std::expected<void, std::string> {
        roll_back();
        return std::unexpected(fmt::format("{}: {}", where.string(), error));
    };

    std::error_code ec;
    for (const auto& folder : folders) {
        // Each folder is built one component at a time, and only new components are recorded. For
        // example, for "plugins/x" when "plugins" already exists, only plugins/x is recorded for
        // rollback.
        fs::path made = config.install_dir;
        for (const auto& part : folder) {
            made /= part;
            if (exists_here(made)) continue;
            if (!fs::create_directory(made, ec)) return fail(made, ec ? ec.message() : "not created");
            made_folders.push_back(made);
        }
    }
    for (const auto& file : files) {
        const fs::path target = config.install_dir / file;
        // A file never takes the place of a folder and what the folder holds.
        if (fs::symlink_status(target, ec).type() == fs::file_type::directory)
            return fail(target, "a folder is in the way");
        // Only a file that already exists is moved aside, into `kept` at the same relative path.
        if (exists_here(target)) {
            fs::create_directories((kept / file).parent_path(), ec);
            if (ec) return fail(target, ec.message());
            fs::rename(target, kept / file, ec);
            if (ec) return fail(target, ec.message());
            moved_aside.push_back(file);
        }
        // The new file leaves staging, and it is recorded so a later failure can remove it.
        fs::rename(fresh / file, target, ec);
        if (ec) return fail(target, ec.message());
        swapped.push_back(file);
    }
    return {};
}

}  // namespace

// Missing numeric parts count as 0, so "1.2" equals "1.2.0". A release beats any pre-release, so
// "1.0.0" > "1.0.0-rc1". Pre-releases compare as whole strings byte by byte, so "beta.10" <
// "beta.2".
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_version(a);
    if (!left) return std::unexpected(left.error());
    auto right = parse_version(b);
    if (!right) return std::unexpected(right.error());
    const std::size_t parts = std::max(left->numbers.size(), right->numbers.size());
    for (std::size_t i = 0; i < parts; ++i) {
        const auto x = i < left->numbers.size() ? left->numbers[i] : 0;
        const auto y = i < right->numbers.size() ? right->numbers[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (left->pre == right->pre) return 0;
    if (left->pre.empty()) return 1;
    if (right->pre.empty()) return -1;
    return left->pre < right->pre ? -1 : 1;
}

std::string update_target() { return fmt::format("linux-{}", platform::build_processor()); }

std::expected<UpdaterConfig, std::string> updater_config(App& app) {
    auto program = executable_path();
    auto folder = executable_dir();
    if (!program || !folder) return std::unexpected(std::string("the program's own file is unknown"));
    // Only the length of the key is checked here, not its characters.
    if (app.build().update_public_key.size() != 152)
        return std::unexpected(std::string("the update public key is not 152 characters of Base64"));
    UpdaterConfig config;
    config.endpoint = app.build().installers_base_url + "/latest.json";
    config.public_key = app.build().update_public_key;
    config.current_version = REELVANE_VERSION;
    config.target = update_target();
    config.install_dir = *folder;
    config.temp_dir = app.folders().temp_dir;
    config.program = *program;
    config.arguments = platform::own_arguments();
    return config;
}

std::expected<void, std::string> check_for_updates(const UpdaterConfig& config, const UpdateStatusSink& status) {
    auto found = check(config);
    // A failed check is written as a diagnostic and returns success, so start-up goes on.
    if (!found) {
        webview::write_diagnostic(fmt::format("updater check error: {}", found.error()));
        return {};
    }
    if (!*found) return {};
    const Update& update = **found;

    {
        // Gone before the restart, which runs no destructors.
        auto downloads = PrivateFolder::create(config.temp_dir, "reelvane-update-");
        if (!downloads) return std::unexpected(downloads.error());
        const fs::path package = (*downloads)->path() / "update.zip";
        // Download, verification and install run in this order, so the program's folder changes
        // only after the signature verifies.
        if (auto got = download(config, update, package, status); !got) return got;
        if (auto verified = platform::minisign_verify_file(package, config.public_key, update.signature); !verified)
            return std::unexpected(fmt::format("the update's signature does not verify: {}", verified.error()));
        if (auto installed = install(config, package); !installed) {
            // Only an install failure is sent as a status; download and verification failures are
            // only returned.
            status("update", fmt::format("Update failed: {}", installed.error()), std::nullopt);
            return installed;
        }
    }

    status("update", "Installing update…", std::nullopt);
    // Any return from restart_in_place is turned into an error.
    auto restarted = platform::restart_in_place(config.program, config.arguments);
    return std::unexpected(fmt::format("restarting after the update: {}", restarted.error()));
}

std::expected<void, std::string> check_for_updates(App& app) {
    // This status is sent before the configuration is built, so a configuration failure still
    // follows it.
    emit_provision_status(app, "update", "Checking for updates…", std::nullopt);
    auto config = updater_config(app);
    if (!config) return std::unexpected(config.error());
    return check_for_updates(
        *config, [&app](std::string_view phase, std::string_view message, std::optional<std::uint32_t> percent) {
            emit_provision_status(app, phase, message, percent);
        });
}

}  // namespace reelvane
