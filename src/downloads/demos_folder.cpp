/*
 * Gives fetched demos a place in the Demos folder without overwriting anything. free_demo_path
 * tries numbered variants of a name through candidate and taken. move_demo_into renames or copies
 * a found demo onto such a path and retries when another writer gets there first.
 * list_for_deletion records each placed path in the shared list under its lock.
 */
#include "downloads/demos_folder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii.h"
#include "common/cancelled.h"
#include "common/log.h"

namespace reelvane::downloads {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxDemoNameNumber = 10'000;

// "<stem>.dem", then "<stem> (2).dem", "<stem> (3).dem", ...
fs::path candidate(const fs::path& folder, const std::string& name, int number) {
    if (number == 1) return folder / name;
    // The name must end in a four-byte extension such as ".dem": "match.dem" with number 3 gives
    // "match (3).dem".
    const std::string stem = name.substr(0, name.size() - 4);
    return folder / fmt::format("{} ({}){}", stem, number, name.substr(name.size() - 4));
}

// Anything at the path, a dangling link included; a path that cannot be checked counts too.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

bool is_demo_file_name(std::string_view name) { return name.size() > 4 && ends_with_nocase(name, ".dem"); }

std::expected<fs::path, std::string> free_demo_path(const fs::path& folder, const std::string& name,
                                                    const std::atomic<bool>& cancel_requested) {
    for (int number = 1; number <= kMaxDemoNameNumber; ++number) {
        if (cancel_requested.load()) return std::unexpected(std::string(kCancelled));
        const fs::path path = candidate(folder, name, number);
        // Higher numbers only add digits, so once one candidate is too long every later one is
        // too.
        if (path.filename().native().size() > kMaxFileNameBytes) break;  // no longer one the folder can hold
        if (!taken(path)) return path;
    }
    return std::unexpected(fmt::format("no queda un nombre libre para {} en Demos", escape_for_log(name)));
}

std::expected<fs::path, std::string> move_demo_into(const fs::path& found, const fs::path& folder,
                                                    const std::string& name,
                                                    const std::atomic<bool>& cancel_requested) {
    for (;;) {
        const auto target = free_demo_path(folder, name, cancel_requested);
        if (!target) return target;
        // RENAME_NOREPLACE makes the kernel refuse with EEXIST rather than replace a file that
        // appeared after the check.
        if (::renameat2(AT_FDCWD, found.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;  // another writer took the name meanwhile
        std::error_code ec;
        // Reached on other rename errors, such as a move across file systems; copy_options::none
        // makes the copy fail with file_exists instead of overwriting, and the retry then looks
        // for the next free name.
        if (fs::copy_file(found, *target, fs::copy_options::none, ec)) return target;
        if (ec == std::errc::file_exists) continue;
        return std::unexpected(fmt::format("mover .dem: {}", ec.message()));
    }
}

void list_for_deletion(FetchedDemos& demos, const fs::path& demo) {
    demos.downloaded_files.with_lock([&](auto& files) {
        if (std::ranges::find(files, demo) == files.end()) files.push_back(demo);
    });
}

}  // namespace reelvane::downloads
