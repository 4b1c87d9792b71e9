#pragma once

// Stream decoders for the ZIP reader's compression methods. Internal to zip_reader.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace reelvane::platform::zip_detail {

// The compressed bytes of one entry, read from the archive in pieces.
class EntrySource {
public:
    EntrySource(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), left_(length) {}
    // Up to `buffer.size()` bytes; 0 at the end of the entry's data.
    std::expected<std::size_t, std::string> read(std::span<unsigned char> buffer);
    std::uint64_t left() const { return left_; }

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

// Takes decoded bytes in order; an error stops the decoder.
using Sink = std::function<std::expected<void, std::string>(std::span<const unsigned char>)>;

std::expected<void, std::string> decode_stored(EntrySource& in, const Sink& out);
std::expected<void, std::string> decode_deflate(EntrySource& in, const Sink& out);
// Deflate64 ("enhanced deflate"): a 64 KiB window, length code 285 with 16 extra bits
// and distance codes 30 and 31. Our own decoder; zlib does not read it.
std::expected<void, std::string> decode_deflate64(EntrySource& in, const Sink& out);
std::expected<void, std::string> decode_bzip2(EntrySource& in, const Sink& out);
// The ZIP form of LZMA: a 4-byte header (version, properties size), the 5 properties
// bytes, then the raw LZMA1 stream, with or without an end marker.
std::expected<void, std::string> decode_lzma(EntrySource& in, std::uint64_t uncompressed_size, const Sink& out);
std::expected<void, std::string> decode_zstd(EntrySource& in, const Sink& out);
std::expected<void, std::string> decode_xz(EntrySource& in, const Sink& out);

}  // namespace reelvane::platform::zip_detail
