#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/extract_guard.h"

namespace reelvane::platform {

enum class ArchiveFormat {
    // LZMA, LZMA2, BZip2, Deflate, PPMd and stored entries.
    SevenZip,
    // RAR 4 and RAR 5, single volume. The Windows form runs the UnRAR program instead:
    // `UnRAR.exe x -y -idq <archive> <destination>\` without a console window, found in
    // the resource folder's "resources" folder or beside the executable, never in the
    // current folder; it reads multi-volume archives too.
    Rar,
};

// The error of an extraction stopped by its cancel flag.
inline constexpr std::string_view kExtractionCancelled = "extraction cancelled";

// Unpacks a whole archive of `format` (through libarchive) below `destination`, created
// with its parents. Only folders and regular files are written; an archive holding a
// symbolic or hard link, a device or an encrypted entry is refused, and so is data that
// fails the checksum that libarchive checks (that of every 7z entry; not that of a
// stored RAR entry). Where entries may go and how much they may write is ExtractGuard's rule:
// the entries and sizes that the headers declare are checked against `limits` before
// anything is written. `cancel`, when given, is looked at between blocks of data and
// stops the extraction with kExtractionCancelled. Entries written before a failure
// stay: callers unpack into a fresh folder of their own and remove it when this fails.
std::expected<void, std::string> extract_archive(ArchiveFormat format, const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const ExtractLimits& limits = {},
                                                 const std::atomic<bool>* cancel = nullptr);

}  // namespace reelvane::platform
