#pragma once

// Decoder of the protobuf wire format for the handful of messages the demo reader needs.
//
// ProtoReader walks the fields of one message in order. Every length is checked against the
// bytes that remain; a malformed message ends the walk with failed() set.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tickscribe::demo {

struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
    std::string str() const { return std::string(view()); }
};

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

struct ProtoField {
    std::uint32_t number = 0;
    WireType type = WireType::kVarint;
    std::uint64_t value = 0;  // varint and fixed values
    Bytes bytes;              // length-delimited values

    std::int32_t as_int32() const { return static_cast<std::int32_t>(value); }
    std::uint32_t as_uint32() const { return static_cast<std::uint32_t>(value); }
    std::int64_t as_int64() const { return static_cast<std::int64_t>(value); }
    bool as_bool() const { return value != 0; }
    float as_float() const {
        std::uint32_t bits = static_cast<std::uint32_t>(value);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    std::string as_string() const { return bytes.str(); }
};

class ProtoReader {
public:
    ProtoReader(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {}
    explicit ProtoReader(Bytes b) : ProtoReader(b.data, b.size) {}

    bool failed() const { return failed_; }

    // Reads the next field; false at the end of the message or on malformed input.
    [[gnu::always_inline]] bool next(ProtoField& field) {
        if (pos_ == end_ || failed_) return false;
        std::uint64_t key;
        if (!varint(key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff) return fail();
        field.number = static_cast<std::uint32_t>(key >> 3);
        switch (key & 7) {
            case 0: field.type = WireType::kVarint; return varint(field.value) || fail();
            case 1: field.type = WireType::kFixed64; return fixed(field.value, 8) || fail();
            case 5: field.type = WireType::kFixed32; return fixed(field.value, 4) || fail();
            case 2: {
                field.type = WireType::kLength;
                std::uint64_t len;
                if (!varint(len) || len > static_cast<std::uint64_t>(end_ - pos_)) return fail();
                field.bytes = {pos_, static_cast<std::size_t>(len)};
                pos_ += len;
                return true;
            }
            default: return fail();
        }
    }

    // Reads one varint from the current position (for packed repeated fields).
    bool varint(std::uint64_t& out) {
        // Most keys, lengths and values fit in one byte.
        if (pos_ != end_ && *pos_ < 0x80) [[likely]] {
            out = *pos_++;
            return true;
        }
        return long_varint(out);
    }

    bool at_end() const { return pos_ == end_; }

private:
    bool long_varint(std::uint64_t& out) {
        out = 0;
        for (unsigned shift = 0; shift < 70; shift += 7) {
            if (pos_ == end_) return false;
            std::uint8_t b = *pos_++;
            out |= std::uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }

    bool fixed(std::uint64_t& out, unsigned n) {
        if (static_cast<std::size_t>(end_ - pos_) < n) return false;
        out = 0;
        for (unsigned i = 0; i < n; ++i) out |= std::uint64_t{pos_[i]} << (8 * i);
        pos_ += n;
        return true;
    }

    bool fail() {
        failed_ = true;
        return false;
    }

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    bool failed_ = false;
};

// Calls fn(value) for each element of a repeated varint field, packed or not.
template <typename Fn>
bool for_each_varint(const ProtoField& field, Fn&& fn) {
    if (field.type == WireType::kVarint) {
        fn(field.value);
        return true;
    }
    if (field.type != WireType::kLength) return false;
    ProtoReader packed(field.bytes);
    std::uint64_t v;
    while (!packed.at_end()) {
        if (!packed.varint(v)) return false;
        fn(v);
    }
    return true;
}

}  // namespace tickscribe::demo
