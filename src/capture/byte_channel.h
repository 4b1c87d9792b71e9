#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/channel.h"

namespace reelvane::capture {

// The chunks a producer (the video pump, the audio mixer) hands to its pipe writer. A
// chunk is immutable once sent, so the pump can send its canvas again without copying it.
// The producer closes the channel when it ends; the writer closes it when it gives up,
// which releases a producer blocked on a full channel.
using Bytes = std::vector<std::uint8_t>;
using Chunk = std::shared_ptr<const Bytes>;
using ByteChannel = Channel<Chunk>;

inline Chunk make_chunk(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }

}  // namespace reelvane::capture
