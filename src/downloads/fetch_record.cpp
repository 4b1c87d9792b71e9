#include "downloads/fetch_record.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/file_replace.h"
#include "common/json_parse.h"
#include "downloads/demos_folder.h"
#include "platform/crypto.h"

namespace reelvane::downloads {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

// Far above the record of any real use; a larger file is not read.
constexpr std::uintmax_t kMaxRecordBytes = 4 << 20;

// The size and modification time that tell the program's own demo from a replacement.
struct Stamp {
    std::uintmax_t size = 0;
    std::int64_t modified = 0;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular || ec) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return Stamp{size, static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

json load(const fs::path& file) {
    const auto text = read_regular_file(file, kMaxRecordBytes);
    if (!text) return json::object();
    auto document = parse_json(*text);
    if (!document || !document->is_object()) return json::object();
    return std::move(*document);
}

// The demos recorded for a link; nothing for an entry of an older form.
const json* demo_entries(const json& link_entry) {
    if (!link_entry.is_object()) return nullptr;
    const auto demos = link_entry.find("demos");
    return demos != link_entry.end() && demos->is_array() ? &*demos : nullptr;
}

// A recorded demo's file and stamp, when the entry is well formed and its file still has
// that stamp; the digest is left to the caller.
struct StampedEntry {
    PlacedDemo demo;
    std::string digest;
};
std::optional<StampedEntry> stamped_entry(const json& entry, const fs::path& demos_dir) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("archive_name");
    const auto file = entry.find("file");
    const auto size = entry.find("size");
    const auto modified = entry.find("modified");
    const auto digest = entry.find("digest");
    if (name == entry.end() || !name->is_string() || file == entry.end() || !file->is_string() || size == entry.end() ||
        !size->is_number_unsigned() || modified == entry.end() || !modified->is_number_integer() ||
        digest == entry.end() || !digest->is_string())
        return std::nullopt;
    // A plain demo file name: the record never leads out of the Demos folder.
    const std::string file_name = file->get<std::string>();
    if (file_name.find('/') != std::string::npos || !is_demo_file_name(file_name)) return std::nullopt;
    const fs::path path = demos_dir / file_name;
    const auto now = stamp_of(path);
    if (!now || now->size != size->get<std::uintmax_t>() || now->modified != modified->get<std::int64_t>())
        return std::nullopt;
    return StampedEntry{{name->get<std::string>(), path}, digest->get<std::string>()};
}

// The recorded demo, when its file is still the one placed, content included.
std::optional<PlacedDemo> intact_demo(const json& entry, const fs::path& demos_dir) {
    auto stamped = stamped_entry(entry, demos_dir);
    if (!stamped) return std::nullopt;
    const auto digest = platform::blake2b_file_hex(stamped->demo.path);
    if (!digest || *digest != stamped->digest) return std::nullopt;
    return std::move(stamped->demo);
}

// The digest of a demo about to be recorded: the one recorded for the same file while
// its stamp is unchanged, else read from the file.
std::optional<std::string> digest_for(const json& document, const fs::path& path, const fs::path& demos_dir) {
    for (const auto& [link, link_entry] : document.items()) {
        const json* entries = demo_entries(link_entry);
        if (!entries) continue;
        for (const auto& entry : *entries)
            if (auto stamped = stamped_entry(entry, demos_dir); stamped && stamped->demo.path == path)
                return stamped->digest;
    }
    auto digest = platform::blake2b_file_hex(path);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

}  // namespace

RecordedFetch FetchRecord::demos_of(const std::string& link) const {
    const json document = load(file_);
    const auto link_entry = document.find(link);
    if (link_entry == document.end()) return {};
    const json* entries = demo_entries(*link_entry);
    if (!entries || entries->empty()) return {};
    RecordedFetch found{.complete = true};
    for (const auto& entry : *entries) {
        if (auto demo = intact_demo(entry, demos_dir_))
            found.intact.push_back(std::move(*demo));
        else
            found.complete = false;
    }
    if (const auto names = link_entry->find("archive_demos"); names != link_entry->end() && names->is_array())
        for (const auto& name : *names)
            if (name.is_string()) found.archive_demos.push_back(name.get<std::string>());
    return found;
}

void FetchRecord::remember(const std::string& link, const std::vector<PlacedDemo>& demos,
                           const std::vector<std::string>& archive_demos) const {
    json document = load(file_);
    json entries = json::array();
    for (const auto& demo : demos) {
        const auto stamp = stamp_of(demo.path);
        if (!stamp || demo.path.parent_path() != demos_dir_) continue;
        const auto digest = digest_for(document, demo.path, demos_dir_);
        if (!digest) continue;
        entries.push_back({{"archive_name", demo.archive_name},
                           {"file", demo.path.filename().string()},
                           {"size", stamp->size},
                           {"modified", stamp->modified},
                           {"digest", *digest}});
    }
    // Other links keep the demos whose stamp is unchanged; their digests are checked when
    // they are reused.
    for (auto item = document.begin(); item != document.end();) {
        json kept = json::array();
        if (const json* recorded = demo_entries(item.value()))
            for (const auto& entry : *recorded)
                if (stamped_entry(entry, demos_dir_)) kept.push_back(entry);
        if (kept.empty()) {
            item = document.erase(item);
        } else {
            item.value()["demos"] = std::move(kept);
            ++item;
        }
    }
    if (entries.empty())
        document.erase(link);
    else
        document[link] = {{"demos", std::move(entries)}, {"archive_demos", archive_demos}};
    (void)replace_file(file_, document.dump(2), 0644);
}

}  // namespace reelvane::downloads
