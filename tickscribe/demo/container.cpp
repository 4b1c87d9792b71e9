/*
 * Reads the demo container straight from an istream. read_preamble checks the stamp and keeps the
 * lowest usable trailer offset. Each next_frame call then reads three varints (command, tick,
 * size) and either skips the payload or copies it, sending flagged payloads through
 * snappy_decompress. Every byte goes through read_exact, skip_exact or read_varint, which keep
 * bytes_read_ current so that a stop command can be checked against the trailer offset. Failures
 * leave a message in error_ and a status that tells a stream that ran out from bad data.
 */
#include "demo/container.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "demo/snappy_codec.h"

namespace tickscribe::demo {
namespace {

constexpr char kStamp[8] = {'P', 'B', 'D', 'E', 'M', 'S', '2', '\0'};
constexpr std::uint32_t kCompressedFlag = 64;
constexpr std::size_t kReadChunk = 1u << 20;
// The stamp plus the two 32-bit offsets: an offset below this points into the preamble itself.
constexpr std::uint64_t kPreambleSize = 16;

std::uint32_t little_endian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool DemoContainer::read_exact(std::uint8_t* out, std::size_t n) {
    std::streambuf* buf = in_.rdbuf();
    // A partial read still counts toward bytes_read_, so the byte positions in later messages stay
    // accurate.
    std::streamsize got = buf ? buf->sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n)) : 0;
    bytes_read_ += static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got) == n;
}

bool DemoContainer::skip_exact(std::size_t n) {
    in_.ignore(static_cast<std::streamsize>(n));
    std::size_t got = static_cast<std::size_t>(in_.gcount());
    bytes_read_ += got;
    return got == n;
}

DemoContainer::VarintStatus DemoContainer::read_varint(std::uint32_t& out, bool& any_byte) {
    out = 0;
    std::streambuf* buf = in_.rdbuf();
    if (!buf) return VarintStatus::kEof;
    // Five 7-bit groups cover 35 bits, and a fifth byte with its continuation bit still set is
    // kBad. For example, bytes 0x96 0x01 give 0x16 | 1 << 7 = 150.
    for (unsigned i = 0; i < 5; ++i) {
        int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) return VarintStatus::kEof;
        ++bytes_read_;
        any_byte = true;
        out |= static_cast<std::uint32_t>(c & 0x7f) << (7 * i);
        if (!(c & 0x80)) return VarintStatus::kOk;
    }
    return VarintStatus::kBad;
}

Status DemoContainer::read_preamble() {
    std::uint8_t head[16];
    if (!read_exact(head, sizeof head)) {
        // A short read that still holds the whole stamp is a truncated demo, not a foreign file.
        if (bytes_read_ >= 8 && std::memcmp(head, kStamp, 8) == 0) {
            return Failure{std::string(kTruncatedText) + ": the demo ends inside its file header"};
        }
        return Failure{"not a CS2 demo file (too short for the \"PBDEMS2\" stamp)"};
    }
    if (std::memcmp(head, kStamp, 8) != 0) {
        return Failure{"not a CS2 demo file (no \"PBDEMS2\" stamp)"};
    }
    // An offset inside the preamble (0 when it was never filled in) says nothing.
    for (std::uint64_t offset : {little_endian32(head + 8), little_endian32(head + 12)}) {
        // Keeps the smaller of the offsets that point past the preamble: offsets 0 and 5000 give
        // trailer_start_ 5000.
        if (offset >= kPreambleSize && (trailer_start_ == 0 || offset < trailer_start_)) {
            trailer_start_ = offset;
        }
    }
    return Ok{};
}

// A stop command that ends before the frames the preamble places behind it is no real
// end: the demo was damaged there.
bool DemoContainer::stop_is_early() {
    // While trailer_start_ is still 0, every stop passes, since bytes_read_ is never below it.
    if (bytes_read_ >= trailer_start_) return false;
    error_ = std::string(kTruncatedText) + ": a stop command ends at byte " + std::to_string(bytes_read_) +
             ", before the demo's closing frames at byte " + std::to_string(trailer_start_) +
             " (a damaged frame header)";
    return true;
}

FrameStatus DemoContainer::next_frame(Frame& frame) {
    if (stopped_) return FrameStatus::kEnd;
    std::uint32_t command = 0, tick = 0, size = 0;
    bool any = false;
    auto status = read_varint(command, any);
    if (status == VarintStatus::kEof) {
        error_ = std::string(kTruncatedText) + ": the demo ends without its stop command";
        return FrameStatus::kTruncated;
    }
    if (status == VarintStatus::kOk) status = read_varint(tick, any);
    if (status == VarintStatus::kOk) status = read_varint(size, any);
    if (status == VarintStatus::kEof) {
        error_ = std::string(kTruncatedText) + ": the demo ends inside a frame header";
        return FrameStatus::kTruncated;
    }
    if (status == VarintStatus::kBad) {
        error_ = "corrupt demo frame header";
        return FrameStatus::kCorrupt;
    }
    // The size is checked before anything is allocated. The decompressed size is bounded
    // separately by the cap passed to snappy_decompress.
    if (size > kMaxFrameSize) {
        error_ = "demo frame of " + std::to_string(size) + " bytes exceeds the limit";
        return FrameStatus::kCorrupt;
    }

    bool compressed = (command & kCompressedFlag) != 0;
    frame.command = static_cast<DemoCommand>(command & ~kCompressedFlag);
    // The tick is stored as signed, so a header tick of 0xFFFFFFFF becomes -1.
    frame.tick = static_cast<std::int32_t>(tick);
    // A filtered frame is still consumed, so the stream stays aligned, and a filtered stop still
    // ends the demo.
    if (wanted_ && !wanted_(frame.command)) {
        frame.payload.clear();
        if (!skip_exact(size)) {
            error_ = std::string(kTruncatedText) + ": the demo ends inside a frame";
            return FrameStatus::kTruncated;
        }
        if (frame.command == DemoCommand::kStop) {
            if (stop_is_early()) return FrameStatus::kTruncated;
            stopped_ = true;
        }
        return FrameStatus::kFrame;
    }

    // The buffer grows only as bytes actually arrive, so a false size cannot force a large
    // allocation.
    ByteBuffer& target = compressed ? raw_ : frame.payload;
    // Compressed bytes land in raw_, which the decompressor then expands into frame.payload; plain
    // bytes go to the payload directly.
    target.clear();
    std::size_t have = 0;
    while (have < size) {
        // A size of 2.5 MiB is read as 1, 1 and 0.5 MiB, with a resize before each read.
        std::size_t chunk = std::min<std::size_t>(size - have, kReadChunk);
        target.resize(have + chunk);
        if (!read_exact(target.data() + have, chunk)) {
            error_ = std::string(kTruncatedText) + ": the demo ends inside a frame";
            return FrameStatus::kTruncated;
        }
        have += chunk;
    }

    if (compressed && !snappy_decompress(raw_.data(), raw_.size(), kMaxUncompressedFrameSize, frame.payload)) {
        error_ = "corrupt compressed demo frame";
        return FrameStatus::kCorrupt;
    }
    if (frame.command == DemoCommand::kStop) {
        if (stop_is_early()) return FrameStatus::kTruncated;
        stopped_ = true;
    }
    return FrameStatus::kFrame;
}

}  // namespace tickscribe::demo
