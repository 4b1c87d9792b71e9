#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace reelvane::testing_support {

// Asks `holds` every 10 ms until it is true or `limit` has passed; its last answer. A
// child's own children start when the machine gets to them, not within a fixed pause.
inline bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace reelvane::testing_support
