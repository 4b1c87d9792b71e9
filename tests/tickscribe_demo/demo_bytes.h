#pragma once

// Builders of small demo streams for tests.

#include <cstdint>
#include <string>

namespace tickscribe::demo::testing {

inline void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The stamp and the two file offsets.
inline std::string preamble() { return std::string("PBDEMS2\0", 8) + std::string(8, '\0'); }

inline std::string frame(std::uint32_t command, std::uint32_t tick, const std::string& payload,
                         std::uint64_t claimed_size) {
    std::string out;
    put_varint(out, command);
    put_varint(out, tick);
    put_varint(out, claimed_size);
    return out + payload;
}

inline std::string frame(std::uint32_t command, std::uint32_t tick, const std::string& payload) {
    return frame(command, tick, payload, payload.size());
}

}  // namespace tickscribe::demo::testing
