#include <gtest/gtest.h>

#include <sstream>

#include "demo/demo_reader.h"
#include "demo_bytes.h"

namespace tickscribe::demo {
namespace {

using testing::frame;
using testing::preamble;

ReadResult read(const std::string& bytes) {
    std::istringstream in(bytes);
    Cs2DemoReader reader(in, {});
    return reader.read_to_end();
}

TEST(DemoContainer, StreamsEndAsCompleteTruncatedOrFailed) {
    constexpr std::uint32_t kStop = 0, kFileHeader = 1, kPacket = 7, kCompressed = 64;
    // CDemoFileHeader with map_name "de_x".
    const std::string header = std::string("\x2a\x04", 2) + "de_x";
    struct Case {
        const char* name;
        std::string bytes;
        ReadStatus status;
        const char* message_part;
    };
    const Case cases[] = {
        {"stop frame", preamble() + frame(kFileHeader, 0, header) + frame(kStop, 5, ""), ReadStatus::kComplete, ""},
        {"not a demo", "PBDEMS1" + std::string(9, '\0'), ReadStatus::kFailed, "not a CS2 demo"},
        {"empty", "", ReadStatus::kFailed, "not a CS2 demo"},
        {"stamp only", std::string("PBDEMS2\0", 8), ReadStatus::kTruncated, "ErrUnexpectedEndOfDemo"},
        {"no stop", preamble() + frame(kFileHeader, 0, header), ReadStatus::kTruncated, "ErrUnexpectedEndOfDemo"},
        {"inside a frame header", preamble() + "\x07\x80", ReadStatus::kTruncated, "ErrUnexpectedEndOfDemo"},
        {"inside a frame", preamble() + frame(kPacket, 1, "abc", 1000), ReadStatus::kTruncated,
         "ErrUnexpectedEndOfDemo"},
        {"frame beyond the size limit", preamble() + frame(kPacket, 1, "", 0xfffffff), ReadStatus::kFailed,
         "exceeds the limit"},
        // Snappy stream claiming 2^32-1 bytes from five.
        {"compressed length beyond any expansion", preamble() + frame(kPacket | kCompressed, 1, "\xff\xff\xff\xff\x0f"),
         ReadStatus::kFailed, "corrupt compressed"},
        {"garbage compressed frame", preamble() + frame(kPacket | kCompressed, 1, "\x05\x10zz"), ReadStatus::kFailed,
         "corrupt compressed"},
        {"malformed frame header", preamble() + "\xff\xff\xff\xff\xff\xff", ReadStatus::kFailed,
         "corrupt demo frame header"},
    };
    for (const Case& c : cases) {
        ReadResult r = read(c.bytes);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.message;
        EXPECT_NE(r.message.find(c.message_part), std::string::npos) << c.name << ": " << r.message;
    }
}

// The preamble places the spawn-groups and file-info frames behind the stop command; a stop
// before them (a zeroed frame header reads as one) is a damaged demo's end, not the real one.
TEST(DemoContainer, StopBeforeTheClosingFramesIsTruncation) {
    constexpr std::uint32_t kStop = 0, kFileHeader = 1, kFileInfo = 2, kPacket = 7, kSpawnGroups = 15;
    const std::string header = std::string("\x2a\x04", 2) + "de_x";
    const std::string body = frame(kFileHeader, 0, header) + frame(kPacket, 1, "");
    const std::string stop = frame(kStop, 5, "");
    const auto closing_at = [&](std::size_t frames_before) {
        return static_cast<std::uint32_t>(preamble().size() + frames_before);
    };
    const std::string closing = frame(kSpawnGroups, 5, "") + frame(kFileInfo, 5, "\x08\x01");
    const std::string zeroed_header(3, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        ReadStatus status;
    };
    const std::uint32_t spawn_groups = closing_at(body.size() + stop.size());
    const std::uint32_t file_info = spawn_groups + 3;
    const Case cases[] = {
        {"stop right before the closing frames", preamble(file_info, spawn_groups) + body + stop + closing,
         ReadStatus::kComplete},
        {"zeroed header well before the stop",
         preamble(file_info + 3, spawn_groups + 3) + frame(kFileHeader, 0, header) + zeroed_header +
             frame(kPacket, 1, "") + stop + closing,
         ReadStatus::kTruncated},
        {"only the file-info offset set, stop early", preamble(file_info + 10) + body + stop, ReadStatus::kTruncated},
        {"offsets unset", preamble() + body + stop, ReadStatus::kComplete},
    };
    for (const Case& c : cases) {
        ReadResult r = read(c.bytes);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.message;
        if (c.status == ReadStatus::kTruncated) {
            EXPECT_NE(r.message.find("ErrUnexpectedEndOfDemo"), std::string::npos) << c.name;
        }
    }
}

TEST(DemoContainer, MalformedPacketsAreDroppedAndCounted) {
    constexpr std::uint32_t kStop = 0, kPacket = 7;
    // CDemoPacket whose data holds a message claiming more bytes than the packet has.
    std::string data = "\x04\xff\x01";
    std::string packet = "\x1a" + std::string(1, static_cast<char>(data.size())) + data;
    std::string bytes = preamble() + frame(kPacket, 1, packet) + frame(kPacket, 2, "\x1a\x09") + frame(kStop, 3, "");
    std::istringstream in(bytes);
    Cs2DemoReader reader(in, {});
    ReadResult r = reader.read_to_end();
    EXPECT_EQ(r.status, ReadStatus::kComplete) << r.message;
    EXPECT_EQ(reader.stats().dropped_packets, 2u);
    EXPECT_EQ(reader.stats().packets, 2u);
}

}  // namespace
}  // namespace tickscribe::demo
