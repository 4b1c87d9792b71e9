#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/locked.h"

namespace reelvane {

// The cap on a settings file's size, far above any the program writes (a few hundred
// bytes): a larger file is read as unparsable without being read whole.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// "config.json" in the application's resource folder. Nothing is cached: every load
// reads and parses the whole file, every write rewrites it whole. The exceptions are a
// "config.json" that is not a regular file (a FIFO, a device, a folder, or a link to one),
// which is never opened for reading in a way that blocks and never renamed or replaced,
// and a missing one that cannot be created (a link into a folder that does not exist):
// the settings written meanwhile are held by this store instead, until a regular file is
// in its place again.
class SettingsStore {
public:
    // `resource_dir` is nothing when the resource folder is unknown; then loads give
    // an empty object and writes do nothing. Temporary files that killed writers of this
    // program left in the folder are removed.
    explicit SettingsStore(std::optional<std::filesystem::path> resource_dir);

    const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }
    std::optional<std::filesystem::path> config_path() const;

    // The parsed document, whatever its kind; the held settings, when there are any, for
    // a file that is missing or not a regular file; otherwise an empty object when the
    // file is missing, unreadable, not a regular file,
    // not UTF-8, not JSON (a byte-order mark counts as not JSON), larger than
    // kMaxSettingsBytes or nested deeper than kMaxJsonDepth levels (json_parse.h).
    nlohmann::json load_config() const;

    // The one write helper every writer uses: loads the document, lets `change` set its
    // keys when it is an object and writes it back (two-space indentation, keys in byte
    // order, no final line feed) through a temporary file renamed over "config.json"
    // (over the file it names, when it is a symbolic link), with permissions 0600. A file
    // that exists but does not load (see load_config) is kept as "config.json.bad" first; an older kept
    // file moves to "config.json.bad.<n>". A document that is not an object is left untouched.
    // When "config.json" is not a regular file, or is missing and cannot be created, the
    // document is held in memory instead.
    // One process-wide lock is held from the load to the end of the write, so
    // overlapping writers never lose each other's changes. Failures are logged, not returned.
    void update_config(const std::function<void(nlohmann::json& object)>& change) const;

private:
    std::optional<std::filesystem::path> resource_dir_;
    mutable Locked<std::optional<nlohmann::json>> held_;
};

// The written form of a settings document.
std::string settings_text(const nlohmann::json& document);

// The values that are JSON texts, in order; everything else is skipped.
std::vector<std::string> json_string_list(const nlohmann::json& values);
std::optional<std::string> json_string_item(const nlohmann::json& value);

// A copy of `text` with every byte `from` replaced by `to`.
std::string replace_byte(std::string_view text, char from, char to);

}  // namespace reelvane
