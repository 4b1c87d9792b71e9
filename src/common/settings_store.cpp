#include "common/settings_store.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "common/file_replace.h"
#include "common/json_parse.h"
#include "common/log.h"

namespace reelvane {

namespace {

std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

enum class ReadOutcome { Missing, NotRegular, Unparsable, Parsed };

struct ReadResult {
    ReadOutcome outcome;
    nlohmann::json document;
};

ReadResult read_document(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxSettingsBytes);
    if (!text) {
        switch (text.error()) {
            case FileReadFailure::Missing: return {ReadOutcome::Missing, nlohmann::json::object()};
            case FileReadFailure::NotRegular: return {ReadOutcome::NotRegular, nlohmann::json::object()};
            case FileReadFailure::TooLarge:
            case FileReadFailure::Unreadable: return {ReadOutcome::Unparsable, nlohmann::json::object()};
        }
    }
    // nlohmann skips a byte-order mark; the store treats one as not JSON.
    if (text->starts_with("\xEF\xBB\xBF"))
        return {ReadOutcome::Unparsable, nlohmann::json::object()};
    auto document = parse_json(*text);
    if (!document) return {ReadOutcome::Unparsable, nlohmann::json::object()};
    return {ReadOutcome::Parsed, std::move(*document)};
}

// The settings held for a "config.json" that could not take them, while it still cannot
// (missing or not a regular file). A regular file back in its place counts again, and the
// held settings are dropped.
std::optional<nlohmann::json> held_for(Locked<std::optional<nlohmann::json>>& held, ReadOutcome outcome) {
    return held.with_lock([&](std::optional<nlohmann::json>& settings) -> std::optional<nlohmann::json> {
        if (outcome == ReadOutcome::Missing || outcome == ReadOutcome::NotRegular) return settings;
        settings.reset();
        return std::nullopt;
    });
}

constexpr std::string_view kTemporaryPrefix = "config.json.tmp-";

// The writer's process id in a temporary name "config.json.tmp-<pid>-<n>".
std::optional<pid_t> temporary_owner(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix)) return std::nullopt;
    name.remove_prefix(kTemporaryPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
    if (name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
    if (error != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// Temporary files left by writers that were killed: their process no longer runs.
void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto owner = temporary_owner(it->path().filename().string());
        if (!owner || *owner == ::getpid()) continue;
        if (::kill(*owner, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

// Keeps an unparsable file as "<name>.bad"; an older one there moves to the first free
// "<name>.bad.<n>".
void keep_unparsable(const std::filesystem::path& file) {
    std::error_code ec;
    auto kept = file;
    kept += ".bad";
    if (std::filesystem::symlink_status(kept, ec).type() != std::filesystem::file_type::not_found) {
        for (int n = 1;; ++n) {
            auto older = kept;
            older += fmt::format(".{}", n);
            if (std::filesystem::symlink_status(older, ec).type() == std::filesystem::file_type::not_found) {
                std::filesystem::rename(kept, older, ec);
                break;
            }
        }
    }
    std::filesystem::rename(file, kept, ec);
}

}  // namespace

SettingsStore::SettingsStore(std::optional<std::filesystem::path> resource_dir)
    : resource_dir_(std::move(resource_dir)) {
    if (resource_dir_) remove_stale_temporaries(*resource_dir_);
}

std::optional<std::filesystem::path> SettingsStore::config_path() const {
    if (!resource_dir_) return std::nullopt;
    return *resource_dir_ / "config.json";
}

nlohmann::json SettingsStore::load_config() const {
    auto path = config_path();
    if (!path) return nlohmann::json::object();
    auto [outcome, document] = read_document(*path);
    if (auto held = held_for(held_, outcome)) return std::move(*held);
    return std::move(document);
}

void SettingsStore::update_config(const std::function<void(nlohmann::json&)>& change) const {
    auto path = config_path();
    if (!path) return;
    std::lock_guard guard(write_lock());
    auto [outcome, document] = read_document(*path);
    if (auto held = held_for(held_, outcome)) document = std::move(*held);
    if (!document.is_object()) return;
    change(document);

    // Something that is not a file (a FIFO, a device) is never renamed or replaced; the
    // settings then live in this store until the program ends.
    if (outcome == ReadOutcome::NotRegular) {
        app_log("app", fmt::format("ajustes {}: no es un archivo regular; no se guardan, se mantienen en memoria",
                                   path->string()));
        held_.with_lock([&](auto& held) { held = std::move(document); });
        return;
    }
    // A linked "config.json" keeps its link: the file it names is replaced.
    if (outcome == ReadOutcome::Unparsable) keep_unparsable(follow_links(*path));
    auto written = replace_file(*path, settings_text(document), 0600);
    if (written) {
        held_.with_lock([](auto& held) { held.reset(); });
        return;
    }
    // A file that could not be created (a link into a folder that does not exist, a
    // read-only folder) would lose the change; it is held like the settings of a special file.
    if (outcome == ReadOutcome::Missing) {
        app_log("app", fmt::format("ajustes {}: no se pudo escribir: {}; se mantienen en memoria", path->string(),
                                   written.error()));
        held_.with_lock([&](auto& held) { held = std::move(document); });
        return;
    }
    app_log("app", fmt::format("ajustes {}: no se pudo escribir: {}", path->string(), written.error()));
}

std::string settings_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> json_string_item(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::vector<std::string> json_string_list(const nlohmann::json& values) {
    std::vector<std::string> out;
    if (!values.is_array()) return out;
    for (const auto& value : values)
        if (auto text = json_string_item(value)) out.push_back(std::move(*text));
    return out;
}

std::string replace_byte(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c == from) c = to;
    return out;
}

}  // namespace reelvane
