#pragma once

// Watches an X display from outside the programs on it: when a top-level window is first
// mapped and when its centre first shows a given colour, stamped with CLOCK_REALTIME in
// milliseconds as the events arrive.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace reelvane::bench {

class MapWatch {
public:
    struct Seen {
        double mapped_ms = 0;
        std::optional<double> painted_ms;  // the centre pixel first showing the colour
    };

    // Connects to `display`; maps are recorded from then on.
    static std::expected<std::unique_ptr<MapWatch>, std::string> open(const std::string& display);
    ~MapWatch();

    // Forgets what was seen; the next top-level map counts. With `colour` (0xRRGGBB) the
    // mapped window's centre is then read until it shows that colour.
    void arm(std::optional<std::uint32_t> colour);
    // The first top-level map since arm(), once seen; painted_ms once the colour showed.
    std::optional<Seen> seen();

private:
    MapWatch(void* connection, std::uint32_t root);
    void watch();
    void wait_for_colour(std::uint32_t window, std::uint32_t colour);

    void* connection_;
    std::uint32_t root_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<std::uint32_t> colour_;
    std::optional<Seen> seen_;
    std::uint64_t generation_ = 0;
    std::thread thread_;
};

}  // namespace reelvane::bench
