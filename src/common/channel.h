#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace reelvane {

// A bounded multi-producer multi-consumer queue that can be closed. After close,
// senders fail at once and receivers drain what is left, then get nothing.
template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Blocks while the channel is full; false when it is (or becomes) closed.
    bool send(T value) {
        std::unique_lock guard(mutex_);
        not_full_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Never blocks: false when full or closed.
    bool try_send(T value) {
        std::lock_guard guard(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Blocks until an item arrives or the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock guard(mutex_);
        not_empty_.wait(guard, [&] { return closed_ || !items_.empty(); });
        return pop_locked();
    }

    // Like recv, but gives up after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock guard(mutex_);
        not_empty_.wait_for(guard, timeout, [&] { return closed_ || !items_.empty(); });
        return pop_locked();
    }

    void close() {
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard guard(mutex_);
        return closed_;
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return value;
    }

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace reelvane
