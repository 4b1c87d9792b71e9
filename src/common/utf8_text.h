#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace reelvane {

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as UTF-8 text for the page and the settings store (lossy, as above).
std::string path_text(const std::filesystem::path& path);

// Appends the letters and digits of `name` (Unicode), each in its full Unicode lower-case
// form, and drops every other character: "Kai-Ström 2" gives "kaiström2".
void append_normalized_name(std::string& out, std::string_view name);
std::string normalized_name(std::string_view name);

}  // namespace reelvane
