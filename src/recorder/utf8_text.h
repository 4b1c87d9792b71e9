#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace reelvane::recorder {

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as UTF-8 text for the page and the settings store (lossy, as above).
std::string path_text(const std::filesystem::path& path);

}  // namespace reelvane::recorder
