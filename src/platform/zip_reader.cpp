/*
 * Reads a ZIP archive's central directory and extracts its entries to disk. ZipArchive::open
 * locates the end-of-directory record, switching to the ZIP64 record when a count, size or offset
 * is saturated, parses every directory entry into a ZipEntry and keeps the open descriptor.
 * extract_all then, entry by entry, maps the name to path components, clears each step with an
 * ExtractGuard, and for links and files runs read_entry, which finds the data past the local
 * header, picks a decoder by method and checks decoded length and CRC-32. All reads use pread at
 * explicit offsets, so the shared descriptor's position never matters.
 */
#include "platform/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "platform/zip_decoders.h"

namespace reelvane::platform {

namespace fs = std::filesystem;
using zip_detail::EntrySource;

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kMaxSymlinkTarget = 4096;
constexpr std::uint16_t kMadeByUnix = 3;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

std::string system_error_text() { return std::strerror(errno); }

// Reads exactly size bytes or fails: short reads continue where they stopped, and end of file
// before that is an error.
std::expected<void, std::string> read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text());
        }
        if (n == 0) return std::unexpected(std::string("unexpected end of file"));
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

std::expected<Directory, std::string> find_directory(int fd, std::uint64_t file_size) {
    // 22 bytes is the size of an end record with an empty comment, the smallest a ZIP can be.
    if (file_size < 22) return std::unexpected(std::string("invalid Zip archive: too small"));
    // The record sits within its own 22 bytes plus a comment of at most 65535 from the end, so
    // only that tail is read; a 1000000-byte file reads from offset 934443.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
    std::vector<unsigned char> tail(tail_size);
    const std::uint64_t tail_start = file_size - tail_size;
    if (auto read = read_at(fd, tail_start, tail.data(), tail.size()); !read) return std::unexpected(read.error());

    std::optional<std::size_t> end_at;
    // Scans backwards from the last place a whole record fits and takes the first signature whose
    // comment length reaches no further than the tail, so a match whose declared comment would run
    // past the file is passed over.
    for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
        if (u32(&tail[i]) == kEndOfDirectory && i + 22 + u16(&tail[i + 20]) <= tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) return std::unexpected(std::string("invalid Zip archive: could not find central directory end"));
    const unsigned char* end = &tail[*end_at];
    Directory directory{u16(end + 10), u32(end + 12), u32(end + 16)};
    const std::uint64_t end_offset = tail_start + *end_at;

    // A saturated count, size or offset means the real value is in the ZIP64 end record.
    const bool needs_zip64 = u16(end + 10) == 0xFFFF || u32(end + 12) == 0xFFFFFFFF || u32(end + 16) == 0xFFFFFFFF;
    // The ZIP64 locator is the 20 bytes right before the end record and gives the ZIP64 record's
    // offset at byte 8; without the locator the 32-bit values stand.
    if (needs_zip64 && end_offset >= 20) {
        unsigned char locator[20];
        if (auto read = read_at(fd, end_offset - 20, locator, sizeof locator); !read)
            return std::unexpected(read.error());
        if (u32(locator) == kZip64Locator) {
            const std::uint64_t record_offset = u64(locator + 8);
            unsigned char record[56];
            if (record_offset + sizeof record > file_size)
                return std::unexpected(std::string("invalid Zip archive: bad ZIP64 end record offset"));
            if (auto read = read_at(fd, record_offset, record, sizeof record); !read)
                return std::unexpected(read.error());
            if (u32(record) != kZip64EndOfDirectory)
                return std::unexpected(std::string("invalid Zip archive: bad ZIP64 end record"));
            directory = Directory{u64(record + 32), u64(record + 40), u64(record + 48)};
        }
    }
    // Written as a subtraction so a huge size cannot wrap the sum around; the offset is compared
    // first, so the subtraction cannot go below zero.
    if (directory.offset > file_size || directory.size > file_size - directory.offset)
        return std::unexpected(std::string("invalid Zip archive: central directory outside the file"));
    return directory;
}

std::expected<std::vector<ZipEntry>, std::string> read_directory(int fd, const Directory& directory) {
    std::vector<unsigned char> bytes(directory.size);
    if (auto read = read_at(fd, directory.offset, bytes.data(), bytes.size()); !read)
        return std::unexpected(read.error());
    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < directory.entries; ++i) {
        // 46 bytes is a directory entry's fixed part; each entry is checked for it before its
        // fields are read.
        if (at + 46 > bytes.size() || u32(&bytes[at]) != kDirectoryEntry)
            return std::unexpected(std::string("invalid Zip archive: bad central directory entry"));
        const unsigned char* p = &bytes[at];
        ZipEntry entry;
        entry.made_by = u16(p + 4);
        entry.flags = u16(p + 8);
        entry.method = u16(p + 10);
        entry.crc32 = u32(p + 16);
        entry.compressed_size = u32(p + 20);
        entry.size = u32(p + 24);
        const std::size_t name_length = u16(p + 28), extra_length = u16(p + 30), comment_length = u16(p + 32);
        entry.external_attributes = u32(p + 38);
        entry.local_header_offset = u32(p + 42);
        // Name, extra field and comment must fit in what was read, else the next entry's position
        // would land outside the buffer.
        if (at + 46 + name_length + extra_length + comment_length > bytes.size())
            return std::unexpected(std::string("invalid Zip archive: central directory entry overruns"));
        entry.name.assign(reinterpret_cast<const char*>(p + 46), name_length);

        // ZIP64 sizes and offset, present for each field that is saturated above.
        const unsigned char* extra = p + 46 + name_length;
        for (std::size_t x = 0; x + 4 <= extra_length;) {
            const std::uint16_t id = u16(extra + x), length = u16(extra + x + 2);
            // An extra block claiming more bytes than remain ends the scan; the entry keeps what
            // was read so far.
            if (x + 4 + length > extra_length) break;
            if (id == 0x0001) {
                const unsigned char* field = extra + x + 4;
                std::size_t left = length;
                // Only saturated fields are present in the ZIP64 block, in the fixed order size,
                // compressed size, offset; too few bytes left for a value leaves that field
                // saturated.
                auto take = [&](std::uint64_t& value) {
                    if (left >= 8) {
                        value = u64(field);
                        field += 8;
                        left -= 8;
                    }
                };
                if (entry.size == 0xFFFFFFFF) take(entry.size);
                if (entry.compressed_size == 0xFFFFFFFF) take(entry.compressed_size);
                if (entry.local_header_offset == 0xFFFFFFFF) take(entry.local_header_offset);
            }
            x += 4 + length;
        }
        entries.push_back(std::move(entry));
        at += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

std::string entry_error(const ZipEntry& entry, std::string_view what) {
    return fmt::format("{}: {}", entry.name, what);
}

std::expected<void, std::string> decode_entry(int fd, const ZipEntry& entry, std::uint64_t data_offset,
                                              const zip_detail::Sink& sink) {
    // The source is limited to compressed_size bytes from the data's start, so no decoder can read
    // into the next entry.
    EntrySource source(fd, data_offset, entry.compressed_size);
    switch (static_cast<ZipMethod>(entry.method)) {
        case ZipMethod::Stored: return zip_detail::decode_stored(source, sink);
        case ZipMethod::Deflate: return zip_detail::decode_deflate(source, sink);
        case ZipMethod::Deflate64: return zip_detail::decode_deflate64(source, sink);
        case ZipMethod::Bzip2: return zip_detail::decode_bzip2(source, sink);
        case ZipMethod::Lzma: return zip_detail::decode_lzma(source, entry.size, sink);
        case ZipMethod::Zstd: return zip_detail::decode_zstd(source, sink);
        case ZipMethod::Xz: return zip_detail::decode_xz(source, sink);
        case ZipMethod::Aes: break;
    }
    return std::unexpected(fmt::format("unsupported compression method {}", entry.method));
}

// Decodes one entry into `sink`, checking its size and CRC-32 at the end.
std::expected<void, std::string> read_entry(
    int fd, std::uint64_t file_size, const ZipEntry& entry,
    const std::function<std::expected<void, std::string>(std::span<const unsigned char>)>& sink) {
    unsigned char local[30];
    // The local header is 30 bytes; its own name length at 26 and extra length at 28 may differ
    // from the directory's, so they decide where the data begins.
    if (entry.local_header_offset + sizeof local > file_size)
        return std::unexpected(std::string("local header outside the file"));
    if (auto read = read_at(fd, entry.local_header_offset, local, sizeof local); !read)
        return std::unexpected(read.error());
    if (u32(local) != kLocalHeader) return std::unexpected(std::string("bad local header"));
    // E.g. a header at 1000 with a 10-byte name and 20 bytes of extra gives data at 1060.
    const std::uint64_t data_offset = entry.local_header_offset + 30 + u16(local + 26) + u16(local + 28);
    if (data_offset > file_size || entry.compressed_size > file_size - data_offset)
        return std::unexpected(std::string("entry data outside the file"));

    std::uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // Wraps the caller's sink: counts bytes and fails as soon as they pass the declared size, so
    // an oversized entry is stopped while decoding, and runs the CRC-32 over every piece in order.
    auto checked = [&](std::span<const unsigned char> piece) -> std::expected<void, std::string> {
        produced += piece.size();
        if (produced > entry.size) return std::unexpected(std::string("more data than the declared size"));
        crc = crc32_z(crc, piece.data(), piece.size());
        return sink(piece);
    };
    if (auto decoded = decode_entry(fd, entry, data_offset, checked); !decoded) return decoded;
    // Fewer bytes than declared, or a CRC-32 mismatch, fails only after the whole stream, when the
    // sink has already received the data.
    if (produced != entry.size) return std::unexpected(std::string("less data than the declared size"));
    if (static_cast<std::uint32_t>(crc) != entry.crc32) return std::unexpected(std::string("invalid checksum"));
    return {};
}

}  // namespace

bool ZipEntry::is_directory() const {
    // A trailing slash or backslash marks a folder whatever system wrote the entry; otherwise only
    // a Unix mode can.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return true;
    const auto mode = unix_mode();
    return mode && S_ISDIR(*mode);
}

bool ZipEntry::is_symlink() const {
    const auto mode = unix_mode();
    return mode && S_ISLNK(*mode);
}

bool ZipEntry::is_encrypted() const {
    return (flags & 0x0001) != 0 || method == static_cast<std::uint16_t>(ZipMethod::Aes);
}

std::optional<std::uint32_t> ZipEntry::unix_mode() const {
    // The high byte of made_by names the creating system; only for Unix do the upper 16 bits of
    // external_attributes hold a file mode, and 0 there is taken as none.
    if ((made_by >> 8) != kMadeByUnix) return std::nullopt;
    const std::uint32_t mode = external_attributes >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
}

std::expected<std::unique_ptr<ZipArchive>, ZipArchive::OpenError> ZipArchive::open(const fs::path& file) {
    // The UniqueFd closes the descriptor on each failure below; on success it is released to the
    // archive, whose destructor closes it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Stage Open covers opening and stat-ing the file, Stage Read everything that goes wrong
    // reading or parsing it.
    if (fd.get() < 0) return std::unexpected(OpenError{OpenError::Stage::Open, system_error_text()});
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(OpenError{OpenError::Stage::Open, system_error_text()});
    auto directory = find_directory(fd.get(), static_cast<std::uint64_t>(info.st_size));
    if (!directory) return std::unexpected(OpenError{OpenError::Stage::Read, directory.error()});
    auto entries = read_directory(fd.get(), *directory);
    if (!entries) return std::unexpected(OpenError{OpenError::Stage::Read, entries.error()});
    return std::unique_ptr<ZipArchive>(new ZipArchive(fd.release(), std::move(*entries)));
}

ZipArchive::~ZipArchive() { ::close(fd_); }

std::expected<void, std::string> ZipArchive::extract_all(const fs::path& destination, const ExtractLimits& limits,
                                                         std::string_view top) const {
    auto guard = ExtractGuard::create(destination, limits);
    if (!guard) return std::unexpected(guard.error());
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(system_error_text());
    const auto file_size = static_cast<std::uint64_t>(info.st_size);

    // Sizes are checked against the declared ones while decoding, so declared sizes over
    // the cap refuse the archive before anything is written.
    std::uint64_t declared = 0;
    // Each term is capped at one over max_total_bytes, so a single entry declaring, say, 2^64-1
    // bytes adds only that cap and cannot by itself wrap the total to a small number.
    for (const auto& entry : entries_) declared += std::min<std::uint64_t>(entry.size, limits.max_total_bytes + 1);
    if (auto fits = guard->check_declared(entries_.size(), declared); !fits) return fits;

    for (const auto& entry : entries_) {
        if (auto counted = guard->count_entry(); !counted) return counted;
        auto components = archive_relative_components(entry.name);
        if (!components) return std::unexpected(entry_error(entry, "invalid file path"));
        // With top set, every entry must sit under that first component, which is then dropped:
        // "pack/a/b" with top "pack" becomes a/b, while "other/x" stops the extraction.
        if (!top.empty()) {
            if (components->empty() || components->front() != top)
                return std::unexpected(entry_error(entry, fmt::format("outside {}/", top)));
            components->erase(components->begin());
        }
        // An encrypted entry stops the whole extraction, since no password can be given; AES is
        // named separately.
        if (entry.is_encrypted()) {
            const bool aes = entry.method == static_cast<std::uint16_t>(ZipMethod::Aes);
            return std::unexpected(entry_error(
                entry, aes ? "AES-encrypted entry, no password given" : "encrypted entry, no password given"));
        }
        if (entry.is_directory()) {
            if (auto made = guard->make_folder(*components); !made)
                return std::unexpected(entry_error(entry, made.error()));
            continue;
        }

        // A link's target is the entry's decoded content, gathered in memory up to
        // kMaxSymlinkTarget bytes and handed to the guard to create.
        if (entry.is_symlink()) {
            std::string link;
            auto collected = read_entry(fd_, file_size, entry,
                                        [&](std::span<const unsigned char> piece) -> std::expected<void, std::string> {
                                            if (link.size() + piece.size() > kMaxSymlinkTarget)
                                                return std::unexpected(std::string("link target too long"));
                                            link.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                            return {};
                                        });
            if (!collected) return std::unexpected(entry_error(entry, collected.error()));
            if (auto made = guard->make_link(*components, link); !made)
                return std::unexpected(entry_error(entry, made.error()));
            continue;
        }

        auto target = guard->file_path(*components);
        if (!target) return std::unexpected(entry_error(entry, target.error()));
        std::uint32_t mode = 0644;
        // Keeps at most the 0755 bits and always grants the owner read and write: 0777 gives 0755,
        // 0444 gives 0644, and setuid or sticky bits are dropped.
        if (auto unix = entry.unix_mode()) mode = (*unix & 0755) | 0600;
        // O_NOFOLLOW makes the open fail when the last path component is a symlink, so a file is
        // never written through one; O_TRUNC empties an existing file.
        UniqueFd out(::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0) return std::unexpected(entry_error(entry, system_error_text()));
        auto written = read_entry(fd_, file_size, entry,
                                  [&](std::span<const unsigned char> piece) -> std::expected<void, std::string> {
                                      // Bytes are counted with the guard before they are written,
                                      // so its limit can stop an entry partway.
                                      if (auto counted = guard->count_bytes(piece.size()); !counted) return counted;
                                      return write_all(out.get(), piece.data(), piece.size());
                                  });
        // The mode given to open is reduced by the umask and only applies on creation, so it is
        // set again explicitly once the data is in.
        if (written && ::fchmod(out.get(), mode) != 0) written = std::unexpected(system_error_text());
        if (!written) {
            ::unlink(target->c_str());
            return std::unexpected(entry_error(entry, written.error()));
        }
    }
    return {};
}

}  // namespace reelvane::platform
