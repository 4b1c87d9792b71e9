#pragma once

#include <mutex>
#include <utility>

namespace reelvane {

// A value together with the lock that guards it; reached only through with_lock.
template <typename T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <typename F>
    decltype(auto) with_lock(F&& fn) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <typename F>
    decltype(auto) with_lock(F&& fn) const {
        std::lock_guard guard(mutex_);
        return std::forward<F>(fn)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace reelvane
