#pragma once

#include <filesystem>
#include <string_view>

namespace reelvane::webview {

// Where a webview proposes to save a download: the server's suggested name reduced to a
// plain file name ("download" when nothing is left of it) in `folder`, numbered
// "name (1).ext", "name (2).ext", ... while an entry of that name is there. Links count as
// entries without being followed, so a dangling one is never taken for a free name.
std::filesystem::path proposed_download_path(const std::filesystem::path& folder, std::string_view suggested);

}  // namespace reelvane::webview
