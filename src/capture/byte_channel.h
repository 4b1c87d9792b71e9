#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/channel.h"

namespace reelvane::capture {

// The chunks a producer (the video pump, the audio mixer) hands to its pipe writer. The
// producer closes the channel when it ends; the writer closes it when it gives up, which
// releases a producer blocked on a full channel.
using Bytes = std::vector<std::uint8_t>;
using ByteChannel = Channel<Bytes>;

}  // namespace reelvane::capture
