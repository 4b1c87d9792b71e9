#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace reelvane {

// Keeps the first error reported by any of several threads; later ones are dropped.
class ErrorSlot {
public:
    // Returns true when this call's error was the first.
    bool set(std::string error) {
        std::lock_guard guard(mutex_);
        if (error_) return false;
        error_ = std::move(error);
        return true;
    }
    // Puts `error` in place of whatever the slot held (a final verdict).
    void replace(std::string error) {
        std::lock_guard guard(mutex_);
        error_ = std::move(error);
    }
    std::optional<std::string> get() const {
        std::lock_guard guard(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

}  // namespace reelvane
