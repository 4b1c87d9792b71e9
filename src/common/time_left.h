#pragma once

#include <algorithm>
#include <chrono>

namespace reelvane {

// What is left until `deadline` in whole milliseconds, rounded up and at least one: a limit
// handed on to a wait for which zero would mean none, or would end it before it began.
inline std::chrono::milliseconds milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace reelvane
