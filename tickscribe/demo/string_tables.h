#pragma once

// String tables: named lists of (key, value) entries that the server creates and updates in the
// packet stream. The "userinfo" and "instancebaseline" tables are the ones the reader
// interprets; it keeps the entries of the tables it is told to keep.

#include <cstdint>
#include <string>
#include <vector>

#include "demo/proto.h"
#include "demo/result.h"

namespace tickscribe::demo {

inline constexpr std::size_t kMaxStringTableEntries = 1u << 16;
inline constexpr std::size_t kMaxStringTables = 256;

struct StringTableEntry {
    std::string key;
    std::string value;
};

struct StringTable {
    std::string name;
    bool user_data_fixed_size = false;
    std::uint32_t user_data_size_bits = 0;
    std::int32_t flags = 0;
    bool varint_bit_counts = false;
    // False for a table nobody reads: its changes are decoded past, not stored.
    bool keep_entries = true;
    std::vector<StringTableEntry> entries;
};

// Applies num_entries encoded changes in data to table; changed receives the index of every
// changed entry. On failure the entries decoded before the fault stay applied.
Status apply_string_table_changes(StringTable& table, Bytes data, std::uint32_t num_entries,
                                  std::vector<std::uint32_t>& changed);

}  // namespace tickscribe::demo
