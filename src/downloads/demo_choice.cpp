/*
 * Works out which demo file an item wants and which extracted file answers it. demo_file_name
 * turns the item's JSON into a checked file name. find_dem_files and collect_dem_files list an
 * extracted archive's demos through sorted_entries, which never follows links. match_wanted_demo
 * and choose_demo pick one of those paths by exact name, then by name in any letter case, then by
 * shared stem parts, using lower for the case folding of that last step.
 */
#include "downloads/demo_choice.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cwchar>
#include <cwctype>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/log.h"
#include "downloads/demos_folder.h"

namespace reelvane::downloads {
namespace fs = std::filesystem;
namespace {

// How much of a refused long name its error shows.
constexpr std::size_t kShownNameBytes = 40;

// The last component of a path text, '/' and '\\' both separating; nothing for "." and "..".
std::optional<std::string> last_component(std::string_view path) {
    // Both separators count, so a Windows-style path from the item still yields only its last
    // part; a path ending in a separator gives an empty name and so nothing.
    const auto slash = path.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Full Unicode lower case of UTF-8 text, as far as the C library's wide characters reach.
std::string lower(std::string_view text) {
    std::string out;
    std::mbstate_t in_state{}, out_state{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, at, static_cast<std::size_t>(end - at), &in_state);
        // A return of 0 is a NUL character, and (size_t)-1 or -2 is an invalid or cut-off
        // sequence; each keeps the byte, lowered only in ASCII, and resets the shift state so the
        // next byte starts afresh.
        if (used == 0 || used > static_cast<std::size_t>(end - at)) {  // not valid text here: keep the byte
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(*at)));
            ++at;
            in_state = {};
            continue;
        }
        char bytes[MB_LEN_MAX];
        const std::size_t written = std::wcrtomb(bytes, static_cast<wchar_t>(std::towlower(wide)), &out_state);
        if (written == static_cast<std::size_t>(-1))
            out.append(at, used);
        else
            out.append(bytes, written);
        at += used;
    }
    return out;
}

// The demo files and sub-folders of a folder in name order, each with whether it is a folder.
std::vector<std::pair<fs::path, bool>> sorted_entries(const fs::path& folder) {
    std::vector<std::pair<fs::path, bool>> entries;
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return entries;
    for (const auto& entry : listing) {
        // symlink_status reports a link as a link, so linked folders and files fall into neither
        // branch and are skipped; an entry that cannot be checked is skipped too.
        const auto type = entry.symlink_status(ec).type();
        if (ec) continue;
        if (type == fs::file_type::directory)
            entries.emplace_back(entry.path(), true);
        else if (type == fs::file_type::regular && is_demo_file_name(entry.path().filename().string()))
            entries.emplace_back(entry.path(), false);
    }
    std::ranges::sort(entries);
    return entries;
}

}  // namespace

std::expected<std::string, std::string> demo_file_name(const nlohmann::json& item) {
    std::string path;
    if (const auto file = item.find("demo_file"); file != item.end() && file->is_string())
        path = file->get<std::string>();
    else if (const auto demo = item.find("demo"); demo != item.end() && demo->is_string())
        path = demo->get<std::string>();
    // A NUL would cut the name short where the system reads it, and no file name holds
    // a control character.
    if (std::ranges::any_of(path, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return std::unexpected(fmt::format("nombre de demo no válido: {}", escape_for_log(path)));
    // For example "maps/Final.DEM" gives "Final.DEM" unchanged, while "x/" or ".." falls back to
    // "demo" and becomes "demo.dem".
    std::string name = last_component(path).value_or("demo");
    if (!ends_with_nocase(name, ".dem")) name += ".dem";
    if (name.size() > kMaxFileNameBytes) {
        std::size_t shown = kShownNameBytes;
        while (shown > 0 && (static_cast<unsigned char>(name[shown]) & 0xc0) == 0x80) --shown;  // whole characters
        return std::unexpected(fmt::format("nombre de demo no válido: {}… ({} bytes, el máximo es {})",
                                           escape_for_log(name.substr(0, shown)), name.size(), kMaxFileNameBytes));
    }
    // Nothing but dots before ".dem": a hidden file, and no demo name the program takes.
    if (name.find_first_not_of('.') >= name.size() - 4)
        return std::unexpected(fmt::format("nombre de demo no válido: {}", escape_for_log(path)));
    return name;
}

std::vector<fs::path> find_dem_files(const fs::path& folder, int max_depth) {
    std::vector<fs::path> found;
    const auto entries = sorted_entries(folder);
    for (const auto& [path, is_folder] : entries)
        if (!is_folder) found.push_back(path);
    // With max_depth 0 only this folder's own files are returned; each level down spends one.
    if (max_depth <= 0) return found;
    for (const auto& [path, is_folder] : entries) {
        if (!is_folder) continue;
        auto inner = find_dem_files(path, max_depth - 1);
        found.insert(found.end(), inner.begin(), inner.end());
    }
    return found;
}

std::vector<fs::path> collect_dem_files(const fs::path& folder, int max_depth) {
    std::vector<fs::path> found;
    // Unlike find_dem_files, a sub-folder's demos are inserted where the sub-folder sorts among
    // this folder's files.
    for (const auto& [path, is_folder] : sorted_entries(folder)) {
        if (!is_folder) {
            found.push_back(path);
        } else if (max_depth > 0) {
            auto inner = collect_dem_files(path, max_depth - 1);
            found.insert(found.end(), inner.begin(), inner.end());
        }
    }
    return found;
}

std::optional<fs::path> match_wanted_demo(const std::string& wanted, const std::vector<fs::path>& demos) {
    const fs::path wanted_path(wanted);
    // Only the last component of `wanted` is compared; a text ending in a separator has no
    // filename and is used whole.
    const std::string w = wanted_path.has_filename() ? wanted_path.filename().string() : wanted;
    // A namesake that differs only in letter case never wins over the exact name.
    for (const auto& demo : demos)
        if (demo.filename().string() == w) return demo;
    for (const auto& demo : demos)
        if (equals_nocase(demo.filename().string(), w)) return demo;

    const fs::path w_path(w);
    const std::string stem = lower(w_path.has_stem() ? w_path.stem().string() : w);
    std::vector<std::string> tokens;
    std::size_t start = 0;
    // Walks one past the end so the last part is closed too: the stem of "nuke_final-map2.dem"
    // gives "nuke", "final" and "map2", while parts of three bytes or fewer, and repeats, are
    // dropped.
    for (std::size_t at = 0; at <= stem.size(); ++at) {
        if (at < stem.size() && stem[at] != '_' && stem[at] != '-') continue;
        if (at - start > 3) {
            std::string token = stem.substr(start, at - start);
            if (std::ranges::find(tokens, token) == tokens.end()) tokens.push_back(std::move(token));
        }
        start = at + 1;
    }

    std::optional<fs::path> best;
    std::size_t best_matched = 0;
    std::size_t best_length = 0;
    for (const auto& demo : demos) {
        const std::string name = lower(demo.filename().string());
        std::size_t matched = 0;
        for (const auto& token : tokens)
            if (name.find(token) != std::string::npos) matched += token.size();
        if (matched == 0) continue;
        // Only a strictly higher score, or an equal score with a shorter name, replaces the best,
        // so among full ties the earliest demo stays.
        if (!best || matched > best_matched || (matched == best_matched && name.size() < best_length)) {
            best = demo;
            best_matched = matched;
            best_length = name.size();
        }
    }
    return best;
}

fs::path choose_demo(const std::string& wanted, const std::vector<fs::path>& demos) {
    return match_wanted_demo(wanted, demos).value_or(demos.front());
}

}  // namespace reelvane::downloads
