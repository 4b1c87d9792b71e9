#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/extract_guard.h"

namespace reelvane::platform {

// Unpacks a whole 7z archive (LZMA, LZMA2, BZip2, Deflate, PPMd and stored entries,
// through libarchive) below `destination`, created with its parents. Only folders and
// regular files are written; an archive holding a symbolic or hard link, a device or an
// encrypted entry is refused. Where entries may go and how much they may write is
// ExtractGuard's rule. Entries written before a failure stay: callers unpack into a
// fresh folder of their own and remove it when this fails.
std::expected<void, std::string> extract_7z(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination,
                                            const ExtractLimits& limits = {});

}  // namespace reelvane::platform
