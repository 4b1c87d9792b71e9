#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace reelvane {

// The updater: a manifest "/latest.json" on the installers host,
//   {"version": "0.1.21", "platforms": {"linux-x86_64": {"url": ..., "signature": ...}}}
// where "signature" is the Base64 text of the package's minisign signature file; the
// package is a ZIP archive of files laid out as in the program's folder. Only the
// package is signed, not the manifest: a changed manifest can offer an older signed
// package, which is taken only when the manifest's version is above the running one. A
// manifest without a package for this build's processor offers no update.
struct UpdaterConfig {
    std::string endpoint;                // the manifest's address
    std::string public_key;              // minisign public key, Base64 of the key file (152 characters)
    std::string current_version;         // this program's version
    std::string target;                  // the manifest's platform key
    std::filesystem::path install_dir;   // the folder of the running program's files
    std::filesystem::path temp_dir;      // where the package is downloaded (in a private folder)
    std::filesystem::path program;       // started again after the installation
    std::vector<std::string> arguments;  // its arguments, argv[0] first
    std::chrono::milliseconds manifest_timeout{15'000};
    std::chrono::milliseconds download_timeout{300'000};
};

// The manifest's platform key of this build: "linux-" and the processor it was built for
// ("linux-x86_64", "linux-aarch64").
std::string update_target();

// The configuration of the running program: the build's installers host and key, the
// folder and arguments of this executable.
std::expected<UpdaterConfig, std::string> updater_config(App& app);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b` ("1.2.3", an optional
// leading "v", an optional "-pre" part that ranks below the release).
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

using UpdateStatusSink =
    std::function<void(std::string_view phase, std::string_view message, std::optional<std::uint32_t> percent)>;

// The update check of the start: "Checking for updates…"; a failed check writes
// "[reelvane] updater check error: {}" to standard error and succeeds; no newer version
// succeeds, and so does a newer one without a package for this processor, which writes
// "[reelvane] updater: no update for this processor: …"; a newer one is downloaded ("Downloading update…" per piece),
// its signature checked, installed over the program's files ("Installing update…") and started in place of this
// process, so the call does not return. Download, signature or installation failures are returned and the current
// version keeps running; a failed installation puts every old file back and also says "Update failed: {}". Blocks for
// the manifest request and the download, each within its time limit.
std::expected<void, std::string> check_for_updates(App& app);
std::expected<void, std::string> check_for_updates(const UpdaterConfig& config, const UpdateStatusSink& status);

}  // namespace reelvane
