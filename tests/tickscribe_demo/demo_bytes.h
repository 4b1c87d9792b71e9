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

inline void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The stamp and the two file offsets (the file-info and spawn-groups frames); 0 for unset.
inline std::string preamble(std::uint32_t file_info = 0, std::uint32_t spawn_groups = 0) {
    std::string out("PBDEMS2\0", 8);
    put_le32(out, file_info);
    put_le32(out, spawn_groups);
    return out;
}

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
