#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reelvane::platform {

// Caps on what one extraction writes. The defaults lie far above the tool archives (a
// few hundred MB in a few thousand entries) and far below what a small hostile archive
// can expand to; archives of larger content pass their own.
struct ExtractLimits {
    std::uint64_t max_total_bytes = std::uint64_t{2} << 30;  // 2 GiB
    std::uint64_t max_entries = 20'000;
};

// An entry name as relative path components, with "." and empty parts dropped and ".."
// resolved; nothing when the name is absolute, has a drive prefix or climbs above its
// root. '/' and '\' both separate folders.
std::optional<std::vector<std::string>> archive_relative_components(std::string_view name);

// The one place where an archive reader asks where an entry may go. Every path is
// checked against the destination folder and nothing is ever placed outside it, also
// not through symbolic links (those already there and those the archive makes); the
// entries and bytes written are counted against the caps. Used by one extraction on one
// thread.
class ExtractGuard {
public:
    // Creates the destination with its parents.
    static std::expected<ExtractGuard, std::string> create(const std::filesystem::path& destination,
                                                           const ExtractLimits& limits);

    // Refuses an archive that declares more entries or bytes than the caps before
    // anything is written.
    std::expected<void, std::string> check_declared(std::uint64_t entries, std::uint64_t total_bytes) const;
    // Counts one entry, and bytes about to be written; fail once a cap is passed.
    std::expected<void, std::string> count_entry();
    std::expected<void, std::string> count_bytes(std::uint64_t bytes);

    // The folder of a directory entry, made with its parents.
    std::expected<std::filesystem::path, std::string> make_folder(std::span<const std::string> components) const;
    // Where a file entry is written: its folders are made and a link in its place is
    // removed, so the file never writes through an old link. Open it with O_NOFOLLOW.
    std::expected<std::filesystem::path, std::string> file_path(std::span<const std::string> components) const;
    // Makes a symbolic link entry. Refused: an empty or absolute target, a link placed
    // through another link, and a target that leaves the destination from where the link
    // really lies, passes through a link, or climbs out of a folder not there yet.
    std::expected<void, std::string> make_link(std::span<const std::string> components, std::string_view target) const;

private:
    ExtractGuard(std::filesystem::path root, const ExtractLimits& limits) : root_(std::move(root)), limits_(limits) {}
    std::filesystem::path root_;  // canonical
    ExtractLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace reelvane::platform
