/*
 * Extracts 7z and RAR archives with libarchive into a destination watched over by an ExtractGuard.
 * extract_archive first opens the archive once to check the entry count and the header-declared
 * sizes against the limits. It then opens the archive again and walks the entries, refusing
 * encrypted, link, out-of-destination and unsupported ones, making folders and streaming regular
 * files block by block. The guard carries the state of both passes: it checks declared totals,
 * counts entries and written bytes, and resolves output paths. A cancel flag is polled before each
 * header and each data block.
 */
#include "platform/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/unique_fd.h"

namespace reelvane::platform {
namespace {

struct ReaderDeleter {
    // Freeing the reader also closes the archive file it opened.
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

std::string reader_error(archive* reader) {
    const char* text = archive_error_string(reader);
    // libarchive may hold no message for the failure; a fixed text takes its place.
    return text ? std::string(text) : std::string("unreadable archive");
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

std::expected<Reader, std::string> open_reader(ArchiveFormat format, const std::filesystem::path& archive_path) {
    Reader reader(archive_read_new());
    if (!reader) return std::unexpected(std::string("libarchive could not create a reader"));
    switch (format) {
        // Only the formats of the caller's choice are enabled, so libarchive refuses an archive of
        // any other format rather than reading it.
        case ArchiveFormat::SevenZip: archive_read_support_format_7zip(reader.get()); break;
        case ArchiveFormat::Rar:
            // Both RAR readers are enabled so that RAR4 and RAR5 archives are accepted alike.
            archive_read_support_format_rar(reader.get());
            archive_read_support_format_rar5(reader.get());
            break;
    }
    // The file is read in 64 KiB blocks (1 << 16 bytes).
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(reader_error(reader.get()));
    return reader;
}

// Counts the entries and the bytes that the headers declare against the caps before
// anything is written. Passing over an entry's data is a seek in 7z and RAR archives,
// except in a solid RAR, whose data libarchive decodes (without keeping it) on the way.
std::expected<void, std::string> check_declared_sizes(ArchiveFormat format, const std::filesystem::path& archive_path,
                                                      const ExtractGuard& guard, const ExtractLimits& limits,
                                                      const std::atomic<bool>* cancel) {
    auto reader = open_reader(format, archive_path);
    if (!reader) return std::unexpected(reader.error());
    std::uint64_t entries = 0;
    std::uint64_t declared = 0;
    for (;;) {
        if (cancelled(cancel)) return std::unexpected(std::string(kExtractionCancelled));
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader->get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        // ARCHIVE_WARN still counts as a usable header; only worse statuses (failed, fatal) stop
        // the pass.
        if (status < ARCHIVE_WARN) return std::unexpected(reader_error(reader->get()));
        ++entries;
        // Entries without a declared size, or with zero, add nothing. The sum is capped at
        // max_total_bytes + 1, enough to exceed the limit: with a cap of 100 and entries of 80 and
        // 50, the total becomes 101, not 130.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            declared =
                std::min(declared + static_cast<std::uint64_t>(archive_entry_size(entry)), limits.max_total_bytes + 1);
        // Checked after every header, so an archive that passes a limit is refused at that entry,
        // before anything is written.
        if (auto fits = guard.check_declared(entries, declared); !fits) return fits;
    }
}

std::expected<void, std::string> extract_file(archive* reader, ExtractGuard& guard,
                                              const std::vector<std::string>& components, const std::string& name,
                                              const std::atomic<bool>* cancel) {
    auto path = guard.file_path(components);
    if (!path) return std::unexpected(fmt::format("{}: {}", name, path.error()));
    // O_NOFOLLOW refuses a symbolic link at the last path component, and O_TRUNC empties a file of
    // the same name written by an earlier entry.
    UniqueFd out(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return std::unexpected(fmt::format("{}: {}", name, std::strerror(errno)));
    for (;;) {
        if (cancelled(cancel)) return std::unexpected(std::string(kExtractionCancelled));
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        // A warning here is damaged data, such as a 7z entry whose checksum does not match.
        if (status != ARCHIVE_OK) return std::unexpected(fmt::format("{}: {}", name, reader_error(reader)));
        // Bytes are counted as they are decoded, so the limit holds even when a header understated
        // or omitted a size.
        if (auto counted = guard.count_bytes(size); !counted) return counted;
        if (auto written = write_all(out.get(), block, size, offset); !written)
            return std::unexpected(fmt::format("{}: {}", name, written.error()));
    }
    // The close result is checked because a failed close can mean written data did not reach the
    // file.
    if (out.close() != 0) return std::unexpected(fmt::format("{}: {}", name, std::strerror(errno)));
    return {};
}

}  // namespace

std::expected<void, std::string> extract_archive(ArchiveFormat format, const std::filesystem::path& archive_path,
                                                 const std::filesystem::path& destination, const ExtractLimits& limits,
                                                 const std::atomic<bool>* cancel) {
    auto guard = ExtractGuard::create(destination, limits);
    if (!guard) return std::unexpected(guard.error());
    // The declared-size pass uses its own reader, and nothing is extracted unless it succeeds.
    if (auto fits = check_declared_sizes(format, archive_path, *guard, limits, cancel); !fits) return fits;
    auto opened = open_reader(format, archive_path);
    if (!opened) return std::unexpected(opened.error());
    Reader reader = std::move(*opened);

    for (;;) {
        if (cancelled(cancel)) return std::unexpected(std::string(kExtractionCancelled));
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        if (status < ARCHIVE_WARN) return std::unexpected(reader_error(reader.get()));
        const char* raw_name = archive_entry_pathname_utf8(entry);
        // Falls back to the raw pathname when no UTF-8 form is available; an entry with neither
        // gets empty text.
        if (!raw_name) raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        // Encrypted entries, hard links and symbolic links end the whole extraction rather than
        // being skipped.
        if (archive_entry_is_encrypted(entry)) return std::unexpected(fmt::format("encrypted entry: {}", name));
        if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
            return std::unexpected(fmt::format("link entry: {}", name));
        const auto components = archive_relative_components(name);
        if (!components) return std::unexpected(fmt::format("entry outside the destination: {}", name));
        // Entries are counted only after their names pass, and before their folder or file is
        // made.
        if (auto counted = guard->count_entry(); !counted) return counted;
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                if (auto made = guard->make_folder(*components); !made)
                    return std::unexpected(fmt::format("{}: {}", name, made.error()));
                break;
            case AE_IFREG:
                if (auto written = extract_file(reader.get(), *guard, *components, name, cancel); !written)
                    return written;
                break;
            // Any other type, such as a device or FIFO entry, ends the extraction.
            default: return std::unexpected(fmt::format("unsupported entry type: {}", name));
        }
    }
}

}  // namespace reelvane::platform
