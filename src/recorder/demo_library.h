#pragma once

#include <nlohmann/json.hpp>

#include "common/settings_store.h"

namespace reelvane::recorder {

// {"success": true, "demos": [{"name", "path", "size", "modified"}, ...]}: the files with
// the extension "dem" (any ASCII case) directly inside each configured demo folder, newest
// "modified" (whole Unix seconds) first; entries of the same second keep folder order,
// then listing order. The entry's type plays no part (a folder "x.dem" is listed).
//
// Reads each folder once (one listing, one status call per matching name, relative to the
// open folder); blocks on the file system. Never fails: folders that cannot be opened,
// entries that cannot be read and names that are not UTF-8 are left out.
nlohmann::json list_demos(const SettingsStore& settings);

}  // namespace reelvane::recorder
