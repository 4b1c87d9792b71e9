#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "downloads/fetched_demos.h"

namespace reelvane::downloads {

// What a link's earlier fetches left that is still there.
struct RecordedFetch {
    std::vector<PlacedDemo> intact;
    bool complete = false;  // every demo recorded for the link is intact
    // The demos the link's archive holds (paths inside it, in find_dem_files order),
    // when the fetch that recorded it gave them.
    std::vector<std::string> archive_demos;
};

// The demos that earlier fetches placed in the Demos folder, per link, kept in a JSON
// file beside that folder so that a link fetched again reuses its demos instead of
// adding copies. A demo counts as the program's own only while its size, modification
// time and content digest (BLAKE2b) are the recorded ones, so a file that the user put
// in its place is never taken; checking one costs a read of it. An entry without a
// digest never counts. One job at a time uses it; its file is replaced whole at each
// change.
class FetchRecord {
public:
    FetchRecord(std::filesystem::path file, std::filesystem::path demos_dir)
        : file_(std::move(file)), demos_dir_(std::move(demos_dir)) {}

    // Nothing intact when the record is missing, unreadable or not a JSON object of at
    // most kMaxJsonDepth levels.
    RecordedFetch demos_of(const std::string& link) const;
    // Records `demos` (all in the Demos folder) and `archive_demos` as the link's, in
    // place of what it had, and forgets every recorded demo that is gone or changed. A
    // failure to write only means the next fetch of the link downloads again.
    void remember(const std::string& link, const std::vector<PlacedDemo>& demos,
                  const std::vector<std::string>& archive_demos = {}) const;

private:
    std::filesystem::path file_;
    std::filesystem::path demos_dir_;
};

}  // namespace reelvane::downloads
