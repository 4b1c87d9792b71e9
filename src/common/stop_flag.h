#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace reelvane {

// A one-way flag that wakes every sleeper when it is set. Timers are sleeps on it.
class StopFlag {
public:
    void set() {
        {
            std::lock_guard guard(mutex_);
            set_.store(true);
        }
        wake_.notify_all();
    }
    void clear() { set_.store(false); }
    bool is_set() const { return set_.load(); }

    // Sleeps up to `duration`; returns false when the flag was set before or during it.
    template <typename Rep, typename Period>
    bool sleep_for(std::chrono::duration<Rep, Period> duration) {
        std::unique_lock guard(mutex_);
        return !wake_.wait_for(guard, duration, [this] { return set_.load(); });
    }

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

}  // namespace reelvane
