#pragma once

// A byte vector whose new bytes are left uninitialised: the demo's frame and message buffers
// are always overwritten whole, so zero-filling them on every resize is wasted work.

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tickscribe::demo {

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    // Value-initialisation (resize) default-initialises instead.
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace tickscribe::demo
