#include "recorder/job_context.h"

#include <algorithm>
#include <thread>

namespace reelvane::recorder {

bool JobContext::pause(std::chrono::duration<double> duration) const {
    const auto total = std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration * timings.playback_scale);
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (!cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace reelvane::recorder
