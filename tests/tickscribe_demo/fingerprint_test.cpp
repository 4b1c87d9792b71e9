// The deep fingerprint of each shared clip, pinned, so that a faster decoder must decode
// exactly as before.

#include "fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "demo/parser.h"

namespace tickscribe::demo {
namespace {

const std::filesystem::path kDemos = std::filesystem::path(REELVANE_SHARED_DIR) / "demos";

TEST(Fingerprint, EveryClipDecodesAsPinned) {
    if (!std::filesystem::is_directory(kDemos)) {
        GTEST_SKIP() << "no demo clips in " << kDemos << "; skipping the fingerprint check";
    }
    struct Clip {
        const char* file;
        std::uint64_t fingerprint;
    };
    const Clip clips[] = {
        {"14011.dem", 0xa597c31417691187}, {"14065.dem", 0x2d901431f7aebd5a},     {"14090.dem", 0x756a357f11ecdb24},
        {"14132.dem", 0x7dd34e01d4d6f555}, {"14150_ag2.dem", 0xa2884abfe8c94a98}, {"14155.dem", 0x4bff80934daa3fa6},
    };
    for (const Clip& c : clips) {
        std::ifstream in(kDemos / c.file, std::ios::binary);
        testing::Fingerprint fingerprint;
        DemoParser parser(in, fingerprint, EntityDecodeErrors::kStopReading);
        ReadResult r = parser.read_to_end();
        ASSERT_EQ(r.status, ReadStatus::kComplete) << c.file << ": " << r.message;
        EXPECT_EQ(fingerprint.value(), c.fingerprint) << c.file << ": 0x" << std::hex << fingerprint.value();
    }
}

}  // namespace
}  // namespace tickscribe::demo
