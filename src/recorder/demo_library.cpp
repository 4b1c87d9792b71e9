#include "recorder/demo_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/utf8_text.h"
#include "recorder/record_settings.h"

namespace reelvane::recorder {

namespace {

struct DemoEntry {
    std::string name;
    std::string path;
    std::uint64_t size;
    std::uint64_t modified;
};

// The extension is the text after the last '.'; a name whose only '.' comes first has none.
bool has_demo_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    auto extension = name.substr(dot + 1);
    if (extension.size() != 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(extension[0]) == 'd' && lower(extension[1]) == 'e' && lower(extension[2]) == 'm';
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

void collect(const std::string& folder, std::vector<DemoEntry>& out) {
    // A text with a NUL byte names no folder.
    if (folder.find('\0') != std::string::npos) return;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return;
    const int fd = ::dirfd(dir.get());
    // The folder text is UTF-8 (it comes from the settings or from path_text) and so is the
    // name, so the joined path needs no repair.
    const std::string base = folder.empty() || folder.ends_with('/') ? folder : folder + '/';
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !has_demo_extension(name) || !is_valid_utf8(name)) continue;
        // Linux listings carry no size or time; one status query relative to the open
        // folder, for just those two, stands in for the data a Windows listing hands over.
        struct statx status;
        if (::statx(fd, entry->d_name, AT_STATX_DONT_SYNC, STATX_SIZE | STATX_MTIME, &status) != 0 ||
            (status.stx_mask & (STATX_SIZE | STATX_MTIME)) != (STATX_SIZE | STATX_MTIME))
            continue;
        out.push_back(DemoEntry{
            .name = std::string(name),
            .path = base + std::string(name),
            .size = status.stx_size,
            .modified = status.stx_mtime.tv_sec > 0 ? static_cast<std::uint64_t>(status.stx_mtime.tv_sec) : 0,
        });
    }
}

}  // namespace

nlohmann::json list_demos(const SettingsStore& settings) {
    std::vector<DemoEntry> demos;
    for (const auto& folder : demo_folders(settings)) collect(folder, demos);
    std::ranges::stable_sort(demos, std::ranges::greater{}, &DemoEntry::modified);

    auto list = nlohmann::json::array();
    for (auto& demo : demos)
        list.push_back({{"name", std::move(demo.name)},
                        {"path", std::move(demo.path)},
                        {"size", demo.size},
                        {"modified", demo.modified}});
    return nlohmann::json{{"success", true}, {"demos", std::move(list)}};
}

}  // namespace reelvane::recorder
