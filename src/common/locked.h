#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <type_traits>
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

    // As with_lock, but gives up when the lock is not granted by `deadline`: nothing then.
    // Only for functions that return a value.
    template <typename F>
    auto with_lock_until(std::chrono::steady_clock::time_point deadline, F&& fn)
        -> std::optional<std::invoke_result_t<F, T&>> {
        std::unique_lock guard(mutex_, deadline);
        if (!guard.owns_lock()) return std::nullopt;
        return std::forward<F>(fn)(value_);
    }
    // As above, and gives up as well once `given_up` answers true, asked every `poll`
    // while the lock is not granted.
    template <typename F, typename GivenUp>
    auto with_lock_until(std::chrono::steady_clock::time_point deadline, GivenUp&& given_up,
                         std::chrono::milliseconds poll, F&& fn) -> std::optional<std::invoke_result_t<F, T&>> {
        std::unique_lock guard(mutex_, std::defer_lock);
        for (;;) {
            if (guard.try_lock_until(std::min(deadline, std::chrono::steady_clock::now() + poll))) break;
            if (std::chrono::steady_clock::now() >= deadline || given_up()) return std::nullopt;
        }
        return std::forward<F>(fn)(value_);
    }

private:
    mutable std::timed_mutex mutex_;
    T value_{};
};

}  // namespace reelvane
