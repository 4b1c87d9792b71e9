#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace reelvane::downloads {

// Which demo of an unpacked archive an item gets: the name the item asks for, and the
// demo file that answers it.

// The demo name an item asks for: the file name of its "demo_file" (or "demo") text,
// "demo" when there is none, with ".dem" added unless it ends so in any letter case.
// Refused with "nombre de demo no válido: {}": a text holding a NUL or another control
// character, a name longer than 255 bytes, and one of nothing but dots before ".dem".
std::expected<std::string, std::string> demo_file_name(const nlohmann::json& item);

// The demo files of an unpacked archive. Folders are read in name order, so the outcome
// never depends on the order the file system lists them in. Links are never followed
// and no more than `max_depth` folder levels are searched.

// Every demo file (".dem" in any letter case) below `folder`, the files of a folder
// before its sub-folders.
std::vector<std::filesystem::path> find_dem_files(const std::filesystem::path& folder, int max_depth = 16);

// Every demo file below `folder`, a sub-folder's demos at its place among the files.
std::vector<std::filesystem::path> collect_dem_files(const std::filesystem::path& folder, int max_depth = 16);

// The demo of `demos` whose file name is exactly `wanted`'s, else the first whose file
// name equals it in any ASCII letter case, else the one whose lower-case name contains
// the most of `wanted`'s stem parts (split at "_" and "-", longer than three bytes;
// counted by their length), then the shortest such name, then the earliest; nothing
// when none contains a part.
std::optional<std::filesystem::path> match_wanted_demo(const std::string& wanted,
                                                       const std::vector<std::filesystem::path>& demos);

// The demo of `demos` (not empty) that match_wanted_demo gives, else the first.
std::filesystem::path choose_demo(const std::string& wanted, const std::vector<std::filesystem::path>& demos);

}  // namespace reelvane::downloads
