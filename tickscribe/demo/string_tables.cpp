/*
 * Decodes a string table update entry by entry. Each entry has an index step, an optional key that
 * may reuse the start of one of the last 32 keys, and an optional value of fixed or encoded
 * length, possibly snappy compressed. Every length is checked against the bits left before it is
 * read, and only tables that keep their entries store anything.
 */
#include "demo/string_tables.h"

#include <algorithm>
#include <array>

#include "demo/bit_reader.h"
#include "demo/snappy_codec.h"

namespace tickscribe::demo {
namespace {

constexpr std::size_t kKeyHistory = 32;
constexpr std::size_t kMaxValueBytes = 1u << 20;

// The last kKeyHistory keys, oldest first; a key may reuse the start of one of them.
class KeyHistory {
public:
    std::size_t size() const { return count_; }
    // Age 0 is the oldest key. Once the history is full, first_ marks the slot the next push
    // overwrites, so after 33 pushes age 0 is the second key pushed.
    const std::string& operator[](std::size_t age) const { return keys_[(first_ + age) % kKeyHistory]; }
    void push(const std::string& key) {
        if (count_ < kKeyHistory) {
            keys_[count_++] = key;
        } else {
            keys_[first_] = key;
            first_ = (first_ + 1) % kKeyHistory;
        }
    }

private:
    std::array<std::string, kKeyHistory> keys_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// Reads a value of `bits` bits, which the reader holds, into out.
template <typename Buffer>
void read_value(BitReader& r, std::uint32_t bits, Buffer& out) {
    // Rounds up to whole bytes and fills the partial last byte from the remaining bits: 20 bits
    // give 3 bytes, two read whole and 4 bits into the third.
    out.resize((bits + 7) / 8);
    auto* data = reinterpret_cast<std::uint8_t*>(out.data());
    r.read_bytes(data, bits / 8);
    if (bits % 8) data[bits / 8] = static_cast<std::uint8_t>(r.read_bits(bits % 8));
}

}  // namespace

Status apply_string_table_changes(StringTable& table, Bytes data, std::uint32_t num_entries,
                                  std::vector<std::uint32_t>& changed) {
    changed.clear();
    if (num_entries > kMaxStringTableEntries) return Failure{"string table update too large"};
    BitReader r(data.data, data.size);
    std::int64_t index = -1;
    KeyHistory keys;
    std::string key;
    ByteBuffer raw;
    ByteBuffer decompressed;
    for (std::uint32_t n = 0; n < num_entries; ++n) {
        if (r.read_bit()) {
            ++index;
        } else {
            // An explicit index is the encoded value plus one, so 4 selects entry 5; the 64-bit
            // arithmetic keeps the addition from wrapping.
            index = static_cast<std::int64_t>(r.read_varuint32()) + 1;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= kMaxStringTableEntries) {
            return Failure{"string table entry index out of range"};
        }
        key.clear();
        bool has_key = r.read_bit();
        if (has_key) {
            if (r.read_bit()) {
                std::uint32_t pos = r.read_bits(5);
                std::uint32_t size = r.read_bits(5);
                // A position past the keys seen so far gives an empty prefix, and a prefix longer
                // than the older key takes all of it; the rest of the key is appended after.
                if (pos < keys.size()) {
                    const std::string& prev = keys[pos];
                    key.assign(prev, 0, std::min<std::size_t>(size, prev.size()));
                }
            }
            r.append_string(key);
            keys.push(key);
        }
        bool has_value = r.read_bit();
        std::uint32_t bits = 0;
        bool compressed = false;
        if (has_value) {
            if (table.user_data_fixed_size) {
                bits = table.user_data_size_bits;
            } else {
                if (table.flags & 1) compressed = r.read_bit();
                std::uint64_t bytes = table.varint_bit_counts ? r.read_ubitvar() : r.read_bits(17);
                // Capping at 1 MiB also keeps bytes * 8 within 32 bits.
                if (bytes > kMaxValueBytes) return Failure{"string table value too large"};
                bits = static_cast<std::uint32_t>(bytes * 8);
            }
            if (bits > r.bits_left()) return Failure{"string table value past the end"};
            if (!table.keep_entries) {
                r.skip_bits(bits);
            } else if (compressed) {
                // Compressed values are read and decompressed here, consuming their bits before
                // the overflow check; plain values stay in the stream until the entry is stored.
                read_value(r, bits, raw);
                if (!snappy_decompress(raw.data(), raw.size(), kMaxValueBytes, decompressed)) {
                    return Failure{"corrupt compressed string table value"};
                }
            }
        }
        if (r.overflowed()) return Failure{"string table update past the end"};
        // A table whose entries are not kept reports no changed entries.
        if (!table.keep_entries) continue;
        auto i = static_cast<std::size_t>(index);
        if (i >= table.entries.size()) table.entries.resize(i + 1);
        StringTableEntry& entry = table.entries[i];
        // An entry change without a key or without a value keeps the stored one.
        if (has_key) entry.key = key;
        // The value's bits were checked to be there: it is read in place.
        if (compressed) {
            entry.value.assign(decompressed.begin(), decompressed.end());
        } else if (has_value) {
            read_value(r, bits, entry.value);
        }
        changed.push_back(static_cast<std::uint32_t>(i));
    }
    return Ok{};
}

}  // namespace tickscribe::demo
