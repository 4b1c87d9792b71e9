#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/channel.h"

namespace reelvane::capture {

using Bytes = std::vector<std::uint8_t>;

// Immutable bytes shared by every copy: a buffer of their own or memory that another
// owner keeps alive (a captured frame's shared memory). The producers (the video pump,
// the audio mixer) hand them to their pipe writers, so the pump can send its canvas again
// and pass a captured frame on without copying it.
class Chunk {
public:
    Chunk() = default;
    Chunk(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    const std::uint8_t* begin() const { return bytes_.data(); }
    const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
    // Whatever keeps the bytes alive and unchanged.
    const std::shared_ptr<const void>& owner() const { return owner_; }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
};

inline Chunk make_chunk(Bytes bytes) {
    auto owner = std::make_shared<const Bytes>(std::move(bytes));
    return Chunk(owner, *owner);
}

// The producer closes the channel when it ends; the writer closes it when it gives up,
// which releases a producer blocked on a full channel.
using ByteChannel = Channel<Chunk>;

}  // namespace reelvane::capture
