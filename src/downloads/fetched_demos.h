#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/locked.h"

namespace reelvane::downloads {

// A demo that a fetch placed in the Demos folder.
struct PlacedDemo {
    std::string archive_name;    // its file name in the archive it came from
    std::filesystem::path path;  // where it lies now
};

// What a job's downloads left in the Demos folder, shared by the job's items.
struct FetchedDemos {
    // Every demo placed for the job; the job deletes them at its end.
    Locked<std::vector<std::filesystem::path>> downloaded_files;
    // Demo link -> the demo files its archive left.
    Locked<std::map<std::string, std::vector<PlacedDemo>>> demo_cache;
};

}  // namespace reelvane::downloads
