#pragma once

// Little-endian bit reader over a borrowed byte range, as the packet stream and entity data use.
//
// Reads never go past the end: a read that would is answered with zeros and marks the reader as
// overflowed, and every later read also returns zeros. Callers check overflowed() at the end of a
// unit (a message, an entity update) instead of after every read.
//
// While eight whole bytes are left from the current byte on, every read of up to 57 bits is one
// 8-byte load after one check; the last bytes of the data are read out of line.

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

namespace tickscribe::demo {

class BitReader {
public:
    BitReader() = default;
    BitReader(const std::uint8_t* data, std::size_t size)
        : data_(data), size_(size), bit_limit_(size * 8), word_limit_(size >= 8 ? (size - 7) * 8 : 0) {}

    bool overflowed() const { return overflowed_; }
    std::size_t bits_left() const { return bit_limit_ - pos_; }
    std::size_t position() const { return pos_; }

    // Reads n (0..32) bits.
    std::uint32_t read_bits(unsigned n) {
        std::uint64_t word;
        if (word_ahead()) [[likely]] {
            word = word_at_pos();
        } else {
            if (n > bit_limit_ - pos_) {
                fail();
                return 0;
            }
            word = load_last_bytes() >> (pos_ & 7);
        }
        pos_ += n;
        return static_cast<std::uint32_t>(word & ((std::uint64_t{1} << n) - 1));
    }

    // The next n (1..32) bits without consuming them; n must not exceed bits_left().
    std::uint32_t peek_bits(unsigned n) const {
        return static_cast<std::uint32_t>((load_word() >> (pos_ & 7)) & ((std::uint64_t{1} << n) - 1));
    }

    std::uint64_t read_bits64(unsigned n) {
        if (n <= 32) return read_bits(n);
        std::uint64_t low = read_bits(32);
        return low | (std::uint64_t{read_bits(n - 32)} << 32);
    }

    bool read_bit() {
        if (pos_ >= bit_limit_) [[unlikely]] {
            fail();
            return false;
        }
        bool bit = (data_[pos_ >> 3] >> (pos_ & 7)) & 1;
        ++pos_;
        return bit;
    }

    std::uint8_t read_byte() { return static_cast<std::uint8_t>(read_bits(8)); }

    // Copies n bytes, which need not be byte-aligned in the stream. Returns false on overflow.
    bool read_bytes(std::uint8_t* out, std::size_t n) {
        if (n == 0) return true;
        if (n > (bit_limit_ - pos_) / 8) {
            fail();
            return false;
        }
        if ((pos_ & 7) == 0) {
            std::memcpy(out, data_ + (pos_ >> 3), n);
            pos_ += n * 8;
            return true;
        }
        // n bytes from an unaligned start span n + 1 stream bytes, all within the limit.
        const std::uint8_t* src = data_ + (pos_ >> 3);
        unsigned shift = pos_ & 7;
        std::size_t i = 0;
        // Two loads one byte apart, each shifted within its 64-bit lanes: the bits both hold
        // are the same, so the shifted words combine with an or. Sixteen bytes at a time, then
        // eight, then single bytes.
#if defined(__SSE2__)
        const __m128i right = _mm_cvtsi32_si128(static_cast<int>(shift));
        const __m128i left = _mm_cvtsi32_si128(static_cast<int>(8 - shift));
        for (; i + 16 <= n; i += 16) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_or_si128(_mm_srl_epi64(low, right), _mm_sll_epi64(high, left)));
        }
#endif
        for (; i + 8 <= n; i += 8) {
            std::uint64_t low, high;
            std::memcpy(&low, src + i, 8);
            std::memcpy(&high, src + i + 1, 8);
            const std::uint64_t word = (low >> shift) | (high << (8 - shift));
            std::memcpy(out + i, &word, 8);  // little-endian, as the loads
        }
        for (; i < n; ++i) {
            out[i] = static_cast<std::uint8_t>((src[i] >> shift) | (src[i + 1] << (8 - shift)));
        }
        pos_ += n * 8;
        return true;
    }

    // Skips n bits.
    void skip_bits(std::size_t n) {
        if (n > bit_limit_ - pos_) {
            fail();
            return;
        }
        pos_ += n;
    }

    // Skips n bits that are known to be there (n <= bits_left()).
    void skip_known(std::size_t n) { pos_ += n; }

    // Protobuf-style base-128 varints of at most 5 and 10 bytes.
    std::uint32_t read_varuint32() { return read_varuint<std::uint32_t, 5>(); }
    std::uint64_t read_varuint64() { return read_varuint<std::uint64_t, 10>(); }

    std::int32_t read_varint32() {
        std::uint32_t v = read_varuint32();
        return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
    }

    std::int64_t read_varint64() {
        std::uint64_t v = read_varuint64();
        return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }

    // The packet stream's variable-width unsigned number: four bits plus 0, 4, 8 or 28 more.
    std::uint32_t read_ubitvar() {
        if (!word_ahead()) [[unlikely]] {
            return read_ubitvar_near_end();
        }
        // The prefix and the widest value are in the word.
        std::uint64_t word = word_at_pos();
        auto v = static_cast<std::uint32_t>(word & 63);
        switch (v & 0x30) {
            case 0x10: pos_ += 10; return (v & 15) | (static_cast<std::uint32_t>(word >> 6) & 0xf) << 4;
            case 0x20: pos_ += 14; return (v & 15) | (static_cast<std::uint32_t>(word >> 6) & 0xff) << 4;
            case 0x30: pos_ += 34; return (v & 15) | (static_cast<std::uint32_t>(word >> 6) & 0xfffffff) << 4;
            default: pos_ += 6; return v;
        }
    }

    // The variable-width number of field path operations.
    std::uint32_t read_ubitvar_fieldpath() {
        if (!word_ahead()) [[unlikely]] {
            return read_ubitvar_fieldpath_near_end();
        }
        // The prefix and the widest value are in the word.
        std::uint64_t word = word_at_pos();
        auto take = [&](unsigned prefix, unsigned bits) {
            pos_ += prefix + bits;
            return static_cast<std::uint32_t>(word >> prefix) &
                   static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
        };
        if (word & 1) return take(1, 2);
        if (word & 2) return take(2, 4);
        if (word & 4) return take(3, 10);
        if (word & 8) return take(4, 17);
        return take(4, 31);
    }

    // A NUL-terminated string of at most max_len bytes (the terminator not counted).
    std::string read_string(std::size_t max_len = 4096) {
        std::string s;
        append_string(s, max_len);
        return s;
    }
    // read_string's bytes appended to out, which keeps its storage.
    void append_string(std::string& out, std::size_t max_len = 4096) {
        for (std::size_t n = 0; n < max_len; ++n) {
            char c = static_cast<char>(read_byte());
            if (c == 0 || overflowed_) break;
            out.push_back(c);
        }
    }

    float read_float() {
        std::uint32_t bits = read_bits(32);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }

    // The engine's coordinate encoding: optional 14-bit integer and 5-bit fraction with a sign.
    float read_coord() {
        bool has_int = read_bit();
        bool has_fract = read_bit();
        if (!has_int && !has_fract) return 0.0f;
        bool negative = read_bit();
        std::uint32_t int_part = has_int ? read_bits(14) + 1 : 0;
        std::uint32_t fract_part = has_fract ? read_bits(5) : 0;
        float value = static_cast<float>(int_part) + static_cast<float>(fract_part) * (1.0f / 32.0f);
        return negative ? -value : value;
    }

    float read_angle(unsigned bits) {
        return static_cast<float>(read_bits(bits)) * 360.0f / static_cast<float>(std::uint64_t{1} << bits);
    }

    float read_normal() {
        bool negative = read_bit();
        float v = static_cast<float>(read_bits(11)) * (1.0f / 2047.0f);
        return negative ? -v : v;
    }

    // True while the eight bytes from the current byte on are all in the data: the next 57
    // bits can be read without further checks.
    bool word_ahead() const { return pos_ < word_limit_; }

private:
    // A base-128 varint of at most kMaxBytes bytes, byte by byte: from one word while eight
    // bytes are ahead, then (a varint of more than seven bytes, or one near the end) one read
    // per byte.
    template <typename T, unsigned kMaxBytes>
    T read_varuint() {
        T result = 0;
        unsigned i = 0;
        if (word_ahead()) [[likely]] {
            std::uint64_t word = word_at_pos();
            constexpr unsigned kInWord = kMaxBytes < 7 ? kMaxBytes : 7;
            for (; i < kInWord; ++i) {
                T b = (word >> (8 * i)) & 0xff;
                result |= (b & 0x7f) << (7 * i);
                if (!(b & 0x80)) {
                    pos_ += 8 * (i + 1);
                    return result;
                }
            }
            pos_ += 8 * kInWord;
        }
        for (; i < kMaxBytes; ++i) {
            T b = read_bits(8);
            result |= (b & 0x7f) << (7 * i);
            if (!(b & 0x80)) break;
        }
        return result;
    }

    // The next 57 or more bits, from pos_ on; word_ahead() must hold.
    std::uint64_t word_at_pos() const {
        std::uint64_t word;
        std::memcpy(&word, data_ + (pos_ >> 3), 8);
        return word >> (pos_ & 7);
    }

    // The eight bytes from the current byte on, zeros past the end; pos_ must be in range.
    std::uint64_t load_word() const {
        if (word_ahead()) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, data_ + (pos_ >> 3), 8);
            return word;
        }
        return load_last_bytes();
    }

    // Reads within the last eight bytes are rare: out of line, so that the fast paths stay small
    // where they are inlined. The variable-width numbers there are read field by field.
    [[gnu::cold, gnu::noinline, gnu::pure]] std::uint64_t load_last_bytes() const {
        std::size_t byte = pos_ >> 3;
        if (byte >= size_) return 0;
        std::uint64_t word = 0;
        if (size_ >= 8) {
            // The data's last eight bytes, shifted down to the current one.
            std::memcpy(&word, data_ + size_ - 8, 8);
            return word >> (8 * (byte + 8 - size_));
        }
        // Byte by byte: a memcpy of a variable length is a library call.
        for (std::size_t i = 0; byte + i < size_; ++i) {
            word |= std::uint64_t{data_[byte + i]} << (8 * i);
        }
        return word;
    }
    [[gnu::cold, gnu::noinline]] std::uint32_t read_ubitvar_near_end() {
        std::uint32_t v = read_bits(6);
        switch (v & 0x30) {
            case 0x10: return (v & 15) | (read_bits(4) << 4);
            case 0x20: return (v & 15) | (read_bits(8) << 4);
            case 0x30: return (v & 15) | (read_bits(28) << 4);
            default: return v;
        }
    }
    [[gnu::cold, gnu::noinline]] std::uint32_t read_ubitvar_fieldpath_near_end() {
        if (read_bit()) return read_bits(2);
        if (read_bit()) return read_bits(4);
        if (read_bit()) return read_bits(10);
        if (read_bit()) return read_bits(17);
        return read_bits(31);
    }

    void fail() {
        overflowed_ = true;
        pos_ = bit_limit_;
    }

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bit_limit_ = 0;
    std::size_t word_limit_ = 0;  // the first position with fewer than 8 bytes from its byte on
    std::size_t pos_ = 0;
    bool overflowed_ = false;
};

}  // namespace tickscribe::demo
