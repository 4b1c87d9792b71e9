// Deflate64 decoder. The format is deflate with three changes: the window is 64 KiB,
// length symbol 285 carries 16 extra bits on a base of 3 (instead of meaning 258), and
// distance symbols 30 and 31 exist (14 extra bits each).

#include <array>
#include <cstdint>
#include <vector>

#include "platform/zip_decoders.h"

namespace reelvane::platform::zip_detail {

namespace {

constexpr int kMaxBits = 15;
constexpr std::size_t kWindow = 65536;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Errors inside the decoder unwind to decode_deflate64, which turns them into a result.
struct DecodeError {
    std::string message;
};

class BitInput {
public:
    explicit BitInput(EntrySource& source) : source_(source), buffer_(65536) {}

    std::uint32_t bits(int count) {
        while (held_ < count) {
            held_bits_ |= static_cast<std::uint64_t>(next_byte()) << held_;
            held_ += 8;
        }
        const auto value = static_cast<std::uint32_t>(held_bits_ & ((std::uint64_t{1} << count) - 1));
        held_bits_ >>= count;
        held_ -= count;
        return value;
    }

    void align_to_byte() {
        held_bits_ >>= held_ % 8;
        held_ -= held_ % 8;
    }

private:
    unsigned char next_byte() {
        if (position_ == length_) {
            auto n = source_.read(buffer_);
            if (!n) throw DecodeError{n.error()};
            if (*n == 0) throw DecodeError{"compressed data ends early"};
            position_ = 0;
            length_ = *n;
        }
        return buffer_[position_++];
    }

    EntrySource& source_;
    std::vector<unsigned char> buffer_;
    std::size_t position_ = 0, length_ = 0;
    std::uint64_t held_bits_ = 0;
    int held_ = 0;
};

// A canonical Huffman code, decoded one bit at a time: codes of each length are
// consecutive numbers, so the first code and the count per length locate the symbol.
class Huffman {
public:
    Huffman(const std::uint8_t* lengths, std::size_t symbols) {
        for (std::size_t s = 0; s < symbols; ++s) ++count_[lengths[s]];
        count_[0] = 0;
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left = left * 2 - count_[len];
            if (left < 0) throw DecodeError{"over-subscribed Huffman code"};
        }
        std::array<std::uint16_t, kMaxBits + 2> offset{};
        for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + count_[len];
        symbol_.resize(symbols);
        for (std::size_t s = 0; s < symbols; ++s) {
            if (lengths[s] != 0) symbol_[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
        }
    }

    int decode(BitInput& in) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(in.bits(1));
            const int count = count_[len];
            if (code - first < count) return symbol_[index + code - first];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        throw DecodeError{"invalid Huffman code"};
    }

private:
    std::array<std::uint16_t, kMaxBits + 1> count_{};
    std::vector<std::uint16_t> symbol_;
};

class Window {
public:
    explicit Window(const Sink& sink) : sink_(sink), bytes_(kWindow) {}

    void put(unsigned char byte) {
        bytes_[position_++] = byte;
        ++total_;
        if (position_ == kWindow) flush();
    }

    void copy(std::uint32_t distance, std::uint32_t length) {
        if (distance > total_ || distance > kWindow) throw DecodeError{"distance too far back"};
        std::size_t from = (position_ + kWindow - distance) % kWindow;
        while (length-- > 0) {
            put(bytes_[from]);
            from = (from + 1) % kWindow;
        }
    }

    void flush() {
        if (position_ > flushed_) {
            if (auto written = sink_({bytes_.data() + flushed_, position_ - flushed_}); !written)
                throw DecodeError{written.error()};
        }
        if (position_ == kWindow) position_ = 0;
        flushed_ = position_;
    }

private:
    const Sink& sink_;
    std::vector<unsigned char> bytes_;
    std::size_t position_ = 0, flushed_ = 0;
    std::uint64_t total_ = 0;
};

void stored_block(BitInput& in, Window& out) {
    in.align_to_byte();
    const std::uint32_t length = in.bits(16);
    const std::uint32_t complement = in.bits(16);
    if ((length ^ 0xFFFF) != complement) throw DecodeError{"stored block length check failed"};
    for (std::uint32_t i = 0; i < length; ++i) out.put(static_cast<unsigned char>(in.bits(8)));
}

void coded_block(BitInput& in, Window& out, const Huffman& literals, const Huffman& distances) {
    for (;;) {
        const int symbol = literals.decode(in);
        if (symbol < 256) {
            out.put(static_cast<unsigned char>(symbol));
            continue;
        }
        if (symbol == 256) return;
        const int length_index = symbol - 257;
        if (length_index >= static_cast<int>(kLengthBase.size())) throw DecodeError{"invalid length symbol"};
        const std::uint32_t length = kLengthBase[length_index] + in.bits(kLengthExtra[length_index]);
        const int distance_index = distances.decode(in);
        if (distance_index >= static_cast<int>(kDistanceBase.size())) throw DecodeError{"invalid distance symbol"};
        const std::uint32_t distance = kDistanceBase[distance_index] + in.bits(kDistanceExtra[distance_index]);
        out.copy(distance, length);
    }
}

void fixed_block(BitInput& in, Window& out) {
    static const auto tables = [] {
        std::array<std::uint8_t, 288> literal{};
        for (int s = 0; s < 288; ++s) literal[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        std::array<std::uint8_t, 32> distance{};
        distance.fill(5);
        return std::pair{Huffman(literal.data(), literal.size()), Huffman(distance.data(), distance.size())};
    }();
    coded_block(in, out, tables.first, tables.second);
}

void dynamic_block(BitInput& in, Window& out) {
    const int literal_count = static_cast<int>(in.bits(5)) + 257;
    const int distance_count = static_cast<int>(in.bits(5)) + 1;
    const int code_length_count = static_cast<int>(in.bits(4)) + 4;
    if (literal_count > 286 + 2) throw DecodeError{"too many length symbols"};

    std::array<std::uint8_t, 19> code_lengths{};
    for (int i = 0; i < code_length_count; ++i)
        code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.bits(3));
    const Huffman code_length_code(code_lengths.data(), code_lengths.size());

    std::array<std::uint8_t, 288 + 32> lengths{};
    const int total = literal_count + distance_count;
    for (int i = 0; i < total;) {
        const int symbol = code_length_code.decode(in);
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        int repeat = 0;
        if (symbol == 16) {
            if (i == 0) throw DecodeError{"repeat with no previous length"};
            value = lengths[i - 1];
            repeat = 3 + static_cast<int>(in.bits(2));
        } else if (symbol == 17) {
            repeat = 3 + static_cast<int>(in.bits(3));
        } else {
            repeat = 11 + static_cast<int>(in.bits(7));
        }
        if (i + repeat > total) throw DecodeError{"code lengths overrun"};
        while (repeat-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) throw DecodeError{"no end-of-block code"};
    const Huffman literals(lengths.data(), static_cast<std::size_t>(literal_count));
    const Huffman distances(lengths.data() + literal_count, static_cast<std::size_t>(distance_count));
    coded_block(in, out, literals, distances);
}

}  // namespace

std::expected<void, std::string> decode_deflate64(EntrySource& source, const Sink& sink) {
    try {
        BitInput in(source);
        Window out(sink);
        for (bool last = false; !last;) {
            last = in.bits(1) == 1;
            switch (in.bits(2)) {
                case 0: stored_block(in, out); break;
                case 1: fixed_block(in, out); break;
                case 2: dynamic_block(in, out); break;
                default: throw DecodeError{"invalid block type"};
            }
        }
        out.flush();
        return {};
    } catch (const DecodeError& error) {
        return std::unexpected("deflate64: " + error.message);
    }
}

}  // namespace reelvane::platform::zip_detail
