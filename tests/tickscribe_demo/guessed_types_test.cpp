// Fields whose type has no decoder of its own, made by renaming types in the send tables of a
// shared clip: they read as their encoder and bit layout say, each reported once by name; a
// layout that cannot be read fails the packets that carry it, by name, and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "demo/container.h"
#include "demo/demo_reader.h"
#include "demo/parser.h"
#include "demo_bytes.h"
#include "fingerprint.h"

namespace tickscribe::demo {
namespace {

const std::filesystem::path kDemos = std::filesystem::path(REELVANE_SHARED_DIR) / "demos";

// The clip with every frame stored uncompressed and the send tables' type symbol `from`
// renamed to `to`, of the same length so that every length prefix stays valid.
std::string with_type_renamed(const char* file, std::string_view from, std::string_view to) {
    std::ifstream in(kDemos / file, std::ios::binary);
    DemoContainer container(in);
    EXPECT_TRUE(container.read_preamble());
    const std::string symbol = std::string{'\x12', static_cast<char>(from.size())}.append(from);
    const std::string renamed = std::string{'\x12', static_cast<char>(to.size())}.append(to);
    std::string out = testing::preamble();
    Frame f;
    int renames = 0;
    while (container.next_frame(f) == FrameStatus::kFrame) {
        std::string payload(f.payload.begin(), f.payload.end());
        if (f.command == DemoCommand::kSendTables) {
            for (std::size_t at = payload.find(symbol); at != std::string::npos; at = payload.find(symbol, at + 1)) {
                payload.replace(at, symbol.size(), renamed);
                ++renames;
            }
        }
        out += testing::frame(static_cast<std::uint32_t>(f.command), static_cast<std::uint32_t>(f.tick), payload);
    }
    EXPECT_EQ(renames, 1) << from;
    return out;
}

struct Read {
    ReadResult result;
    ParseStats stats;
    std::uint64_t fingerprint;
};

Read read(const std::string& demo, EntityDecodeErrors errors) {
    std::istringstream in(demo);
    testing::Fingerprint fingerprint;
    DemoParser parser(in, fingerprint, errors);
    ReadResult r = parser.read_to_end();
    return {r, parser.stats(), fingerprint.value()};
}

class GuessedTypes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(kDemos)) {
            GTEST_SKIP() << "no demo clips in " << kDemos << "; skipping the renamed-type tests";
        }
    }
};

TEST_F(GuessedTypes, ReadAsTheirLayoutSaysAndReportedOncePerField) {
    const std::uint64_t pinned =
        read(with_type_renamed("14155.dem", "float32", "float32"), EntityDecodeErrors::kStopReading).fingerprint;
    struct Case {
        std::string_view from, to;
        std::string expected_report;  // one of the reports
        std::string_view every_report_ends;
    };
    const Case cases[] = {
        // An enumeration: an unsigned varint.
        {"MoveType_t", "MoveKind_t", "field m_MoveType of type MoveKind_t read as an unsigned varint",
         "read as an unsigned varint"},
        // 32 bits and no encoder: a plain float.
        {"GameTime_t", "GameWhen_t", "field m_flCreateTime of type GameWhen_t read as a 32-bit float", ""},
        // Fewer bits over a range: a quantised float.
        {"CNetworkedQuantizedFloat", "CNetworkedQuantizedValue",
         "field m_vecX of type CNetworkedQuantizedValue read as a quantised float of 15 bits", ""},
    };
    for (const Case& c : cases) {
        Read r = read(with_type_renamed("14155.dem", c.from, c.to), EntityDecodeErrors::kStopReading);
        EXPECT_EQ(r.result.status, ReadStatus::kComplete) << c.to << ": " << r.result.message;
        EXPECT_EQ(r.stats.dropped_packets, 0u) << c.to << ": " << r.stats.first_failure;
        EXPECT_EQ(r.fingerprint, pinned) << c.to;
        const auto& reports = r.stats.guessed_fields;
        EXPECT_NE(std::find(reports.begin(), reports.end(), c.expected_report), reports.end()) << c.to;
        std::vector<std::string> sorted = reports;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.to;
        for (const std::string& report : reports) {
            EXPECT_NE(report.find(" of type " + std::string(c.to) + " read as "), std::string::npos) << report;
            EXPECT_TRUE(report.ends_with(c.every_report_ends)) << report;
        }
    }
}

TEST_F(GuessedTypes, TheReaderReportsEachGuessOnStandardError) {
    std::istringstream in(with_type_renamed("14155.dem", "MoveType_t", "MoveKind_t"));
    Cs2DemoReader reader(in, {});
    ::testing::internal::CaptureStderr();
    ReadResult r = reader.read_to_end();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, ReadStatus::kComplete) << r.message;
    EXPECT_EQ(err, "demo reader: field m_MoveType of type MoveKind_t read as an unsigned varint\n");
}

TEST_F(GuessedTypes, AnUnreadableLayoutFailsThePacketsThatCarryItAndNamesTheField) {
    Read r = read(with_type_renamed("14155.dem", "MoveType_t", "MoveType<t"), EntityDecodeErrors::kTolerate);
    EXPECT_EQ(r.result.status, ReadStatus::kComplete) << r.result.message;
    EXPECT_GT(r.stats.dropped_packets, 0u);
    EXPECT_NE(r.stats.first_failure.find("field m_MoveType of type MoveType<t cannot be read: its type does not parse"),
              std::string::npos)
        << r.stats.first_failure;
}

}  // namespace
}  // namespace tickscribe::demo
