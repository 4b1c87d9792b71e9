#include "demo/string_tables.h"

#include <deque>

#include "demo/bit_reader.h"
#include "demo/snappy_codec.h"

namespace tickscribe::demo {
namespace {

constexpr std::size_t kKeyHistory = 32;
constexpr std::size_t kMaxValueBytes = 1u << 20;

}  // namespace

Status apply_string_table_changes(StringTable& table, Bytes data, std::uint32_t num_entries,
                                  std::vector<std::uint32_t>& changed) {
    changed.clear();
    if (num_entries > kMaxStringTableEntries) return Failure{"string table update too large"};
    BitReader r(data.data, data.size);
    std::int64_t index = -1;
    std::deque<std::string> keys;
    ByteBuffer value;
    ByteBuffer decompressed;
    for (std::uint32_t n = 0; n < num_entries; ++n) {
        if (r.read_bit()) {
            ++index;
        } else {
            index = static_cast<std::int64_t>(r.read_varuint32()) + 1;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= kMaxStringTableEntries) {
            return Failure{"string table entry index out of range"};
        }
        std::string key;
        bool has_key = r.read_bit();
        if (has_key) {
            if (r.read_bit()) {
                std::uint32_t pos = r.read_bits(5);
                std::uint32_t size = r.read_bits(5);
                if (pos < keys.size()) {
                    const std::string& prev = keys[pos];
                    key = prev.substr(0, std::min<std::size_t>(size, prev.size()));
                }
                key += r.read_string();
            } else {
                key = r.read_string();
            }
            if (keys.size() >= kKeyHistory) keys.pop_front();
            keys.push_back(key);
        }
        bool has_value = r.read_bit();
        bool value_set = false;
        if (has_value) {
            std::uint32_t bits = 0;
            bool compressed = false;
            if (table.user_data_fixed_size) {
                bits = table.user_data_size_bits;
            } else {
                if (table.flags & 1) compressed = r.read_bit();
                std::uint64_t bytes = table.varint_bit_counts ? r.read_ubitvar() : r.read_bits(17);
                if (bytes > kMaxValueBytes) return Failure{"string table value too large"};
                bits = static_cast<std::uint32_t>(bytes * 8);
            }
            if (bits > r.bits_left()) return Failure{"string table value past the end"};
            value.assign((bits + 7) / 8, 0);
            for (std::uint32_t i = 0; i < bits / 8; ++i) value[i] = r.read_byte();
            if (bits % 8) value[bits / 8] = static_cast<std::uint8_t>(r.read_bits(bits % 8));
            if (compressed) {
                if (!snappy_decompress(value.data(), value.size(), kMaxValueBytes, decompressed)) {
                    return Failure{"corrupt compressed string table value"};
                }
                value.swap(decompressed);
            }
            value_set = true;
        }
        if (r.overflowed()) return Failure{"string table update past the end"};
        auto i = static_cast<std::size_t>(index);
        if (i >= table.entries.size()) table.entries.resize(i + 1);
        StringTableEntry& entry = table.entries[i];
        if (has_key) entry.key = std::move(key);
        if (value_set) entry.value.assign(value.begin(), value.end());
        changed.push_back(static_cast<std::uint32_t>(i));
    }
    return Ok{};
}

}  // namespace tickscribe::demo
