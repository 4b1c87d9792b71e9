#pragma once

// Writing the analysis file safely.

#include <expected>
#include <string>
#include <string_view>

namespace tickscribe {

// True when both paths exist and name one file (also through links).
bool namesSameFile(const std::string& a, const std::string& b);

// Writes bytes to a temporary file beside path (permissions 0644), then renames it over path, so
// a failed write never leaves a partial file. Blocks on the file system.
std::expected<void, std::string> replaceFile(const std::string& path, std::string_view bytes);

}  // namespace tickscribe
