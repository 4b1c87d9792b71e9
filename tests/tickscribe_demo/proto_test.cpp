#include "demo/proto.h"

#include <gtest/gtest.h>

#include <vector>

namespace tickscribe::demo {
namespace {

TEST(ProtoReader, WalksFieldsOfEveryWireType) {
    // 1: varint 150, 2: "hi", 3: fixed32 1.0f, 4: fixed64 5
    const std::vector<std::uint8_t> msg = {0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i', 0x1d, 0x00, 0x00, 0x80,
                                           0x3f, 0x21, 5,    0,    0,    0,   0,   0,    0,    0};
    ProtoReader r(msg.data(), msg.size());
    ProtoField f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(f.as_int32(), 150);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.as_string(), "hi");
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.as_float(), 1.0f);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.value, 5u);
    EXPECT_FALSE(r.next(f));
    EXPECT_FALSE(r.failed());
}

TEST(ProtoReader, RejectsMalformedMessages) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x12, 0x05, 'a'},                                                         // length beyond the message
        {0x12, 0xff, 0xff, 0xff, 0xff, 0x0f},                                      // huge length
        {0x08},                                                                    // varint missing
        {0x0b},                                                                    // group wire type
        {0x1d, 0x00, 0x00},                                                        // short fixed32
        {0x00, 0x01},                                                              // field number 0
        {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // endless
    };
    for (const auto& msg : bad) {
        ProtoReader r(msg.data(), msg.size());
        ProtoField f;
        while (r.next(f)) {
        }
        EXPECT_TRUE(r.failed()) << "message of " << msg.size() << " bytes";
    }
}

TEST(ProtoReader, RepeatedVarintsPackedOrNot) {
    const std::vector<std::uint8_t> msg = {0x18, 0x01, 0x1a, 0x03, 0x02, 0x96, 0x01};
    ProtoReader r(msg.data(), msg.size());
    ProtoField f;
    std::vector<std::uint64_t> values;
    while (r.next(f)) for_each_varint(f, [&](std::uint64_t v) { values.push_back(v); });
    EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2, 150}));
}

}  // namespace
}  // namespace tickscribe::demo
