#pragma once

// Snappy decompression with the claimed length checked before any allocation.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "demo/byte_buffer.h"

namespace tickscribe::demo {

// Decompresses src into out. False when the data is corrupt or claims more than max_size bytes
// (or more than snappy's largest expansion of src could give).
bool snappy_decompress(const std::uint8_t* src, std::size_t size, std::size_t max_size, ByteBuffer& out);

}  // namespace tickscribe::demo
