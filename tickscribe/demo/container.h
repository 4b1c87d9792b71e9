#pragma once

// The demo file container: the "PBDEMS2\0" stamp, two file offsets (little-endian 32-bit:
// the file-info frame, then the spawn-groups frame, both behind the stop command), then
// frames of (command, tick, size, payload), payloads optionally snappy-compressed.
//
// next_frame() blocks on the stream, which it reads through its buffer directly. It never
// allocates more than the caps below, whatever sizes the file claims.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <vector>

#include "demo/byte_buffer.h"
#include "demo/result.h"

namespace tickscribe::demo {

// Demo commands of the frame header, with the compression flag removed.
enum class DemoCommand : std::uint32_t {
    kStop = 0,
    kFileHeader = 1,
    kFileInfo = 2,
    kSyncTick = 3,
    kSendTables = 4,
    kClassInfo = 5,
    kStringTables = 6,
    kPacket = 7,
    kSignonPacket = 8,
    kConsoleCmd = 9,
    kCustomData = 10,
    kCustomDataCallbacks = 11,
    kUserCmd = 12,
    kFullPacket = 13,
    kSaveGame = 14,
    kSpawnGroups = 15,
    kAnimationData = 16,
    kAnimationHeader = 17,
};

inline constexpr std::size_t kMaxFrameSize = 64u << 20;
inline constexpr std::size_t kMaxUncompressedFrameSize = 128u << 20;

// The text every truncation message carries; the analysis looks for it.
inline constexpr const char* kTruncatedText = "ErrUnexpectedEndOfDemo";

struct Frame {
    DemoCommand command = DemoCommand::kStop;
    std::int32_t tick = 0;
    ByteBuffer payload;  // decompressed
};

enum class FrameStatus { kFrame, kEnd, kTruncated, kCorrupt };

// Whether the reader uses the payload of frames with this command.
using PayloadFilter = bool (*)(DemoCommand);

class DemoContainer {
public:
    // Frames whose command `wanted` rejects come back with an empty payload: their bytes are
    // read past, never copied or decompressed. Without a filter every payload is kept.
    explicit DemoContainer(std::istream& in, PayloadFilter wanted = nullptr) : in_(in), wanted_(wanted) {}

    // Reads and checks the stamp and the two offsets.
    Status read_preamble();

    // Reads the next frame into frame (reusing its buffers). kEnd after the stop command's
    // frame has been returned; kTruncated when the stream ends inside or before a frame, or
    // when a stop command ends before the frames the preamble places behind it (a zeroed
    // frame header reads as a stop); kCorrupt (with error()) for sizes beyond the caps or bad
    // compressed data.
    FrameStatus next_frame(Frame& frame);

    const std::string& error() const { return error_; }
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    enum class VarintStatus { kOk, kEof, kBad };
    VarintStatus read_varint(std::uint32_t& out, bool& any_byte);
    bool read_exact(std::uint8_t* out, std::size_t n);
    bool skip_exact(std::size_t n);
    bool stop_is_early();

    std::istream& in_;
    PayloadFilter wanted_;
    ByteBuffer raw_;
    std::string error_;
    std::uint64_t bytes_read_ = 0;
    // Where the frames behind the stop command begin, when the preamble says so.
    std::uint64_t trailer_start_ = 0;
    bool stopped_ = false;
};

}  // namespace tickscribe::demo
