#include "webview/download_destination.h"

#include <fmt/format.h>

#include <system_error>

namespace reelvane::webview {

namespace {

// Anything there, or unknown (a folder that cannot be read), counts as taken.
bool taken(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path proposed_download_path(const std::filesystem::path& folder, std::string_view suggested) {
    std::filesystem::path name = std::filesystem::path(suggested).filename();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::filesystem::path candidate = folder / name;
    for (int n = 1; taken(candidate) && n < 1000; ++n)
        candidate = folder / fmt::format("{} ({}){}", name.stem().string(), n, name.extension().string());
    return candidate;
}

}  // namespace reelvane::webview
