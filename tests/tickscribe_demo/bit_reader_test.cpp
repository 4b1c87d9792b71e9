#include "demo/bit_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tickscribe::demo {
namespace {

TEST(BitReader, ReadsLittleEndianBitsAcrossBytes) {
    const std::vector<std::uint8_t> data = {0b10110101, 0b01100011, 0xff, 0x00};
    BitReader r(data.data(), data.size());
    EXPECT_EQ(r.read_bits(3), 0b101u);
    EXPECT_EQ(r.read_bits(7), 0b1110110u);  // 5 bits of byte 0, 2 of byte 1
    EXPECT_FALSE(r.read_bit());
    EXPECT_EQ(r.read_bits(21), 0b000000001111111101100u);
    EXPECT_FALSE(r.overflowed());
    EXPECT_EQ(r.bits_left(), 0u);
}

TEST(BitReader, VariableWidthNumbers) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint32_t ubitvar;
    };
    // Six bits: four value bits and a two-bit width selector of 0, 4, 8 or 28 more bits.
    const Case cases[] = {
        {{0x0a, 0x00}, 10},
        {{0x1f, 0x01}, 0x1f - 0x10 + (0x4 << 4)},
        {{0x25, 0x0a}, 5 | (0x28 << 4)},
    };
    for (const Case& c : cases) {
        BitReader r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.read_ubitvar(), c.ubitvar);
        EXPECT_FALSE(r.overflowed());
    }
    const std::vector<std::uint8_t> varint = {0xac, 0x02, 0x03};
    BitReader r(varint.data(), varint.size());
    EXPECT_EQ(r.read_varuint32(), 300u);
    EXPECT_EQ(r.read_varint32(), -2);
}

// The variable-width numbers as their formats define them, one field at a time.
std::uint32_t ubitvar_by_fields(BitReader& r) {
    std::uint32_t v = r.read_bits(6);
    static const unsigned extra[] = {0, 4, 8, 28};
    return (v & 15) | (r.read_bits(extra[v >> 4]) << 4);
}
std::uint32_t fieldpath_number_by_fields(BitReader& r) {
    static const unsigned widths[] = {2, 4, 10, 17};
    for (unsigned w : widths) {
        if (r.read_bit()) return r.read_bits(w);
    }
    return r.read_bits(31);
}
template <typename T>
T varuint_by_fields(BitReader& r) {
    T v = 0;
    for (unsigned i = 0; i < (sizeof(T) * 8 + 6) / 7; ++i) {
        T b = r.read_bits(8);
        v |= (b & 0x7f) << (7 * i);
        if (!(b & 0x80)) break;
    }
    return v;
}

TEST(BitReader, VariableWidthNumbersMatchTheirFieldsAtEveryOffset) {
    // Every width selector and varint length turns up over these bytes and offsets, both
    // deep in the data and within its last bytes.
    std::vector<std::uint8_t> data(64);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    data[20] = 0x00;
    data[30] = 0xff;
    data[31] = 0xff;
    for (std::size_t i = 40; i < 50; ++i) data[i] |= 0x80;  // 64-bit varints of every length
    for (std::size_t offset = 0; offset < data.size() * 8; ++offset) {
        using Read = std::uint64_t (*)(BitReader&);
        const std::pair<Read, Read> reads[] = {
            {[](BitReader& r) -> std::uint64_t { return r.read_ubitvar(); },
             [](BitReader& r) -> std::uint64_t { return ubitvar_by_fields(r); }},
            {[](BitReader& r) -> std::uint64_t { return r.read_ubitvar_fieldpath(); },
             [](BitReader& r) -> std::uint64_t { return fieldpath_number_by_fields(r); }},
            {[](BitReader& r) -> std::uint64_t { return r.read_varuint32(); },
             [](BitReader& r) -> std::uint64_t { return varuint_by_fields<std::uint32_t>(r); }},
            {[](BitReader& r) { return r.read_varuint64(); }, varuint_by_fields<std::uint64_t>},
        };
        for (const auto& [read, reference] : reads) {
            BitReader a(data.data(), data.size());
            BitReader b(data.data(), data.size());
            a.skip_bits(offset);
            b.skip_bits(offset);
            ASSERT_EQ(read(a), reference(b)) << "offset " << offset;
            ASSERT_EQ(a.position(), b.position()) << "offset " << offset;
            ASSERT_EQ(a.overflowed(), b.overflowed()) << "offset " << offset;
        }
    }
}

TEST(BitReader, ReadsPastTheEndGiveZerosAndMarkOverflow) {
    const std::vector<std::uint8_t> data = {0xff};
    BitReader r(data.data(), data.size());
    EXPECT_EQ(r.read_bits(6), 0x3fu);
    EXPECT_EQ(r.read_bits(3), 0u);
    EXPECT_TRUE(r.overflowed());
    EXPECT_EQ(r.read_bits(1), 0u);
    std::uint8_t out[4];
    EXPECT_FALSE(r.read_bytes(out, sizeof out));
    // A varint that never ends within the data stops at the end.
    const std::vector<std::uint8_t> endless = {0xff, 0xff};
    BitReader v(endless.data(), endless.size());
    v.read_varuint64();
    EXPECT_TRUE(v.overflowed());
}

TEST(BitReader, ByteCopiesAtEveryBitOffsetMatchByteReads) {
    std::vector<std::uint8_t> data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (unsigned offset = 0; offset < 8; ++offset) {
        // Lengths around the eight-byte steps, up to every byte the data still holds.
        std::size_t most = (data.size() * 8 - offset) / 8;
        for (std::size_t n = 0; n <= most; ++n) {
            BitReader bytes(data.data(), data.size());
            BitReader copy(data.data(), data.size());
            bytes.read_bits(offset);
            copy.read_bits(offset);
            std::vector<std::uint8_t> expected(n), got(n);
            for (std::uint8_t& b : expected) b = bytes.read_byte();
            ASSERT_TRUE(copy.read_bytes(got.data(), n)) << "offset " << offset << ", " << n;
            EXPECT_EQ(got, expected) << "offset " << offset << ", " << n << " bytes";
            EXPECT_EQ(copy.position(), bytes.position());
            EXPECT_FALSE(copy.overflowed());
        }
        BitReader past(data.data(), data.size());
        past.read_bits(offset);
        std::vector<std::uint8_t> out(most + 1);
        EXPECT_FALSE(past.read_bytes(out.data(), out.size()));
        EXPECT_TRUE(past.overflowed());
    }
}
TEST(BitReader, StringsStopAtTheirTerminatorOrTheLimit) {
    const std::vector<std::uint8_t> data = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
    BitReader r(data.data(), data.size());
    EXPECT_EQ(r.read_string(), "ab");
    EXPECT_EQ(r.read_string(2), "cd");
    EXPECT_FALSE(r.overflowed());
}

}  // namespace
}  // namespace tickscribe::demo
