#include "common/settings_store.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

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
    std::expected<std::string, FileReadFailure> file;
    ReadOutcome outcome;
    nlohmann::json document;
};

ReadResult read_document(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxSettingsBytes);
    if (!text) {
        switch (text.error()) {
            case FileReadFailure::Missing: return {std::move(text), ReadOutcome::Missing, nlohmann::json::object()};
            case FileReadFailure::NotRegular:
                return {std::move(text), ReadOutcome::NotRegular, nlohmann::json::object()};
            case FileReadFailure::TooLarge:
            case FileReadFailure::Unreadable:
                return {std::move(text), ReadOutcome::Unparsable, nlohmann::json::object()};
        }
    }
    // nlohmann skips a byte-order mark; the store treats one as not JSON.
    if (text->starts_with("\xEF\xBB\xBF")) return {std::move(text), ReadOutcome::Unparsable, nlohmann::json::object()};
    auto document = parse_json(*text);
    if (!document) return {std::move(text), ReadOutcome::Unparsable, nlohmann::json::object()};
    return {std::move(text), ReadOutcome::Parsed, std::move(*document)};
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

std::optional<nlohmann::json> SettingsStore::held_for(const std::filesystem::path& path,
                                                      const std::expected<std::string, FileReadFailure>& file) const {
    return held_.with_lock([&](std::optional<HeldSettings>& held) -> std::optional<nlohmann::json> {
        if (!held) return std::nullopt;
        const bool no_regular_file =
            !file && (file.error() == FileReadFailure::Missing || file.error() == FileReadFailure::NotRegular);
        if (no_regular_file || file == held->file) return held->document;
        // Someone else has written the file since (the user, by hand): what it holds now counts.
        app_log("app", fmt::format("ajustes {}: el archivo cambió; se descartan los ajustes que se "
                                   "mantenían en memoria",
                                   path.string()));
        held.reset();
        return std::nullopt;
    });
}

nlohmann::json SettingsStore::load_config() const {
    auto path = config_path();
    if (!path) return nlohmann::json::object();
    // While settings are held, a write that puts them in the file and drops them must not
    // fall between this read of the file and the look at them: the reader would get the
    // file's older content.
    std::unique_lock guard(write_lock(), std::defer_lock);
    if (held_.with_lock([](const std::optional<HeldSettings>& held) { return held.has_value(); })) guard.lock();
    auto read = read_document(*path);
    if (auto held = held_for(*path, read.file)) return std::move(*held);
    return std::move(read.document);
}

void SettingsStore::update_config(const std::function<void(nlohmann::json&)>& change) const {
    auto path = config_path();
    if (!path) return;
    std::lock_guard guard(write_lock());
    auto read = read_document(*path);
    auto document = std::move(read.document);
    if (auto held = held_for(*path, read.file)) document = std::move(*held);
    if (!document.is_object()) return;
    change(document);

    // A linked "config.json" keeps its link: the file it names is replaced. Something
    // that is not a file (a FIFO, a device) is never renamed or replaced.
    if (read.outcome == ReadOutcome::Unparsable) keep_unparsable(follow_links(*path));
    auto written = replace_file(*path, settings_text(document), 0600);
    held_.with_lock([&](std::optional<HeldSettings>& held) {
        if (written) {
            if (held)
                app_log("app",
                        fmt::format("ajustes {}: guardados los ajustes que se mantenían en memoria", path->string()));
            held.reset();
            return;
        }
        // A write that fails (a read-only folder or file system, a full disk, a special
        // file in its place) would lose the change; it is held for the run instead, and
        // the next write that succeeds puts it in the file.
        if (!held)
            app_log("app", fmt::format("ajustes {}: no se pudo escribir: {}; se mantienen en memoria", path->string(),
                                       written.error()));
        held = HeldSettings{std::move(document), std::move(read.file)};
    });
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
