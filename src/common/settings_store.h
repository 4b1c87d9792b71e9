#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/file_replace.h"
#include "common/locked.h"

namespace reelvane {

// The cap on a settings file's size, far above any the program writes (a few hundred
// bytes): a larger file is read as unparsable without being read whole.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// "config.json" in the application's resource folder. Nothing is cached: every load
// reads and parses the whole file, every write rewrites it whole. The exception is a
// write that fails (a read-only folder or file system, a full disk, a "config.json" that
// is not a regular file, which is never renamed or replaced, or a missing one that cannot
// be created): the settings it would have written are held by this store for the run
// instead, and loads give them, while "config.json" still reads as it did when the write
// failed, or as no regular file at all. The next write that succeeds puts them in the
// file; a file that someone else has changed meanwhile counts again.
class SettingsStore {
public:
    // `resource_dir` is nothing when the resource folder is unknown; then loads give
    // an empty object and writes do nothing. Temporary files that killed writers of this
    // program left in the folder are removed.
    explicit SettingsStore(std::optional<std::filesystem::path> resource_dir);

    const std::optional<std::filesystem::path>& resource_dir() const { return resource_dir_; }
    std::optional<std::filesystem::path> config_path() const;

    // The held settings, when there are any (see above); otherwise the parsed document,
    // whatever its kind, or an empty object when the file is missing, unreadable, not a
    // regular file, not UTF-8, not JSON (a byte-order mark counts as not JSON), larger
    // than kMaxSettingsBytes or nested deeper than kMaxJsonDepth levels (json_parse.h).
    nlohmann::json load_config() const;

    // The one write helper every writer uses: loads the document, lets `change` set its
    // keys when it is an object and writes it back (two-space indentation, keys in byte
    // order, no final line feed) through a temporary file renamed over "config.json"
    // (over the file it names, when it is a symbolic link), with permissions 0600. A file
    // that exists but does not load (see load_config) is kept as "config.json.bad" first; an older
    // kept file moves to "config.json.bad.<n>". A document that is not an object is left untouched.
    // When the write fails, the document is held in memory instead; the application log
    // says so once, and again once the held settings reach the file.
    // One process-wide lock is held from the load to the end of the write, so
    // overlapping writers never lose each other's changes; `change` runs under it and must
    // not use the store. Loads take it too while settings are held. Failures are logged,
    // not returned.
    void update_config(const std::function<void(nlohmann::json& object)>& change) const;

private:
    // Settings whose write failed, with what "config.json" read as then.
    struct HeldSettings {
        nlohmann::json document;
        std::expected<std::string, FileReadFailure> file;
    };

    // The held settings, when `file`, what "config.json" reads as now, is what it read as
    // when they were held, or no regular file; held settings that someone else's change of
    // the file has outdated are dropped.
    std::optional<nlohmann::json> held_for(const std::filesystem::path& path,
                                           const std::expected<std::string, FileReadFailure>& file) const;

    std::optional<std::filesystem::path> resource_dir_;
    mutable Locked<std::optional<HeldSettings>> held_;
};

// The written form of a settings document.
std::string settings_text(const nlohmann::json& document);

// The values that are JSON texts, in order; everything else is skipped.
std::vector<std::string> json_string_list(const nlohmann::json& values);
std::optional<std::string> json_string_item(const nlohmann::json& value);

// A copy of `text` with every byte `from` replaced by `to`.
std::string replace_byte(std::string_view text, char from, char to);

}  // namespace reelvane
