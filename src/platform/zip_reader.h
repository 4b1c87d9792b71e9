#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/extract_guard.h"

namespace reelvane::platform {

// Compression methods as the ZIP format numbers them.
enum class ZipMethod : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    Zstd = 93,
    Xz = 95,
    Aes = 99,
};

struct ZipEntry {
    std::string name;  // as stored; '/' (or '\') separates folders
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t made_by = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;

    bool is_directory() const;
    bool is_symlink() const;
    // Encrypted with the traditional scheme or with AES (method 99).
    bool is_encrypted() const;
    // The Unix permission bits when the archive was made on Unix.
    std::optional<std::uint32_t> unix_mode() const;
};

// A ZIP archive read with its central directory (ZIP64 included). Decodes the methods
// stored, deflate, deflate64, bzip2, LZMA, Zstandard and XZ; encrypted entries (AES or
// traditional) are recognised and refused, since no password is ever given.
class ZipArchive {
public:
    struct OpenError {
        enum class Stage { Open, Read };
        Stage stage;
        std::string message;  // the system's error text (Open) or the reader's (Read)
    };

    // Opens the file and reads its central directory. Blocks on the disk only.
    static std::expected<std::unique_ptr<ZipArchive>, OpenError> open(const std::filesystem::path& file);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Extracts every entry below `destination` (created with its parents), in archive
    // order: folders for directory entries, files overwritten when present, symbolic
    // links for link entries. Each file's size and CRC-32 are checked; a file that fails
    // the check is removed. Where entries may go is ExtractGuard's rule (nothing is ever
    // written outside the destination, also not through links); an archive that declares
    // more entries or bytes than `limits` is refused before anything is written. Entries
    // extracted before a failure stay.
    // With `top`, every entry must lie in the archive's top-level folder of that name, whose
    // content goes into `destination` itself: that folder is then the one entries and
    // links are confined to, not a folder above it.
    std::expected<void, std::string> extract_all(const std::filesystem::path& destination,
                                                 const ExtractLimits& limits = {}, std::string_view top = {}) const;

private:
    ZipArchive(int fd, std::vector<ZipEntry> entries) : fd_(fd), entries_(std::move(entries)) {}
    int fd_;
    std::vector<ZipEntry> entries_;
};

}  // namespace reelvane::platform
