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
};

// The demos that earlier fetches placed in the Demos folder, per link, kept in a JSON
// file beside that folder so that a link fetched again reuses its demos instead of
// adding copies. A demo counts as the program's own only while its size and
// modification time are the recorded ones, so a file that the user put in its place is
// never taken. One job at a time uses it; its file is replaced whole at each change.
class FetchRecord {
public:
    FetchRecord(std::filesystem::path file, std::filesystem::path demos_dir)
        : file_(std::move(file)), demos_dir_(std::move(demos_dir)) {}

    // Nothing intact when the record is missing or unreadable.
    RecordedFetch demos_of(const std::string& link) const;
    // Records `demos` (all in the Demos folder) as the link's, in place of what it had,
    // and forgets every recorded demo that is gone or changed. A failure to write only
    // means the next fetch of the link downloads again.
    void remember(const std::string& link, const std::vector<PlacedDemo>& demos) const;

private:
    std::filesystem::path file_;
    std::filesystem::path demos_dir_;
};

}  // namespace reelvane::downloads
