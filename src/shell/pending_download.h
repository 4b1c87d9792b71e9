#pragma once

#include <filesystem>
#include <optional>

#include "common/locked.h"

namespace reelvane {

// The destination armed for the next webview download, if any.
class PendingDownload {
public:
    Locked<std::optional<std::filesystem::path>> destination;
};

}  // namespace reelvane
