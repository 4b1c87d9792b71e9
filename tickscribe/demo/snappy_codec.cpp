#include "demo/snappy_codec.h"

#include <snappy.h>

namespace tickscribe::demo {

bool snappy_decompress(const std::uint8_t* src, std::size_t size, std::size_t max_size, ByteBuffer& out) {
    const char* in = reinterpret_cast<const char*>(src);
    std::size_t length = 0;
    // A snappy copy element of three bytes yields at most 64: no valid stream expands more
    // than about 22 times.
    if (!snappy::GetUncompressedLength(in, size, &length) || length > max_size || length > size * 24 + 64) {
        return false;
    }
    out.resize(length);
    if (length == 0) return snappy::IsValidCompressedBuffer(in, size);
    return snappy::RawUncompress(in, size, reinterpret_cast<char*>(out.data()));
}

}  // namespace tickscribe::demo
