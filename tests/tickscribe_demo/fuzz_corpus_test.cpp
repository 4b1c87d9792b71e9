// Replays the fuzz corpus kept in the repository through the reader, in both failure modes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "demo/demo_reader.h"

namespace tickscribe::demo {
namespace {

TEST(FuzzCorpus, EveryInputReadsToAResult) {
    const std::filesystem::path dir = std::filesystem::path(REELVANE_SOURCE_DIR) / "tests/tickscribe/fuzz_corpus";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        for (EntityDecodeErrors mode : {EntityDecodeErrors::kTolerate, EntityDecodeErrors::kStopReading}) {
            std::istringstream in(bytes.str());
            ReaderSettings settings;
            settings.entity_decode_errors = mode;
            Cs2DemoReader reader(in, settings);
            ReadResult r = reader.read_to_end();
            EXPECT_TRUE(r.status == ReadStatus::kComplete || !r.message.empty()) << entry.path().filename();
        }
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace tickscribe::demo
