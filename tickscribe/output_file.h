#pragma once

// Writing the analysis file safely.

#include <expected>
#include <string>
#include <string_view>

namespace tickscribe {

// True when both paths exist and name one file (also through links).
bool namesSameFile(const std::string& a, const std::string& b);

// Writes bytes to the output `path`. Symbolic links are followed to the file they name. A
// regular file (or a missing one) is written as a temporary file with a short name in the same
// folder (permissions 0644) and renamed over it, so a failed write never leaves a partial file;
// anything else that exists (a FIFO, a device) is opened and written through. Blocks on the file
// system, and on a FIFO until a reader opens it.
std::expected<void, std::string> writeOutputFile(const std::string& path, std::string_view bytes);

}  // namespace tickscribe
