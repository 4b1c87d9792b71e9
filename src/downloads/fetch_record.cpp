#include "downloads/fetch_record.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/file_replace.h"
#include "downloads/direct_download.h"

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
    auto document = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    return document.is_object() ? document : json::object();
}

// The recorded demo, when the entry is well formed and its file is still the one placed.
std::optional<PlacedDemo> intact_demo(const json& entry, const fs::path& demos_dir) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("archive_name");
    const auto file = entry.find("file");
    const auto size = entry.find("size");
    const auto modified = entry.find("modified");
    if (name == entry.end() || !name->is_string() || file == entry.end() || !file->is_string() ||
        size == entry.end() || !size->is_number_unsigned() || modified == entry.end() ||
        !modified->is_number_integer())
        return std::nullopt;
    // A plain demo file name: the record never leads out of the Demos folder.
    const std::string file_name = file->get<std::string>();
    if (file_name.find('/') != std::string::npos || !is_demo_file_name(file_name)) return std::nullopt;
    const fs::path path = demos_dir / file_name;
    const auto now = stamp_of(path);
    if (!now || now->size != size->get<std::uintmax_t>() || now->modified != modified->get<std::int64_t>())
        return std::nullopt;
    return PlacedDemo{name->get<std::string>(), path};
}

}  // namespace

RecordedFetch FetchRecord::demos_of(const std::string& link) const {
    const json document = load(file_);
    const auto entries = document.find(link);
    if (entries == document.end() || !entries->is_array() || entries->empty()) return {};
    RecordedFetch found{.complete = true};
    for (const auto& entry : *entries) {
        if (auto demo = intact_demo(entry, demos_dir_)) found.intact.push_back(std::move(*demo));
        else found.complete = false;
    }
    return found;
}

void FetchRecord::remember(const std::string& link, const std::vector<PlacedDemo>& demos) const {
    json document = load(file_);
    for (auto item = document.begin(); item != document.end();) {
        json kept = json::array();
        if (item.value().is_array())
            for (const auto& entry : item.value())
                if (intact_demo(entry, demos_dir_)) kept.push_back(entry);
        if (kept.empty()) {
            item = document.erase(item);
        } else {
            item.value() = std::move(kept);
            ++item;
        }
    }
    json entries = json::array();
    for (const auto& demo : demos) {
        const auto stamp = stamp_of(demo.path);
        if (!stamp || demo.path.parent_path() != demos_dir_) continue;
        entries.push_back({{"archive_name", demo.archive_name},
                           {"file", demo.path.filename().string()},
                           {"size", stamp->size},
                           {"modified", stamp->modified}});
    }
    if (entries.empty()) document.erase(link);
    else document[link] = std::move(entries);
    (void)replace_file(file_, document.dump(2), 0644);
}

}  // namespace reelvane::downloads
