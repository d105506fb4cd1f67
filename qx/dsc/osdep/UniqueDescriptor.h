#pragma once

#include <utility>

namespace qx::dsc::osdep {

/// Owns one file descriptor (-1: none) and closes it when it ends. close is never retried:
/// Linux releases the descriptor even when interrupted, and a retry could close one another
/// thread just opened.
class UniqueDescriptor {
public:
    UniqueDescriptor() noexcept = default;
    /// Takes `descriptor` (-1: none).
    explicit UniqueDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : descriptor_(other.Release()) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor() { Reset(); }

    /// The descriptor, -1 when none is held.
    int Get() const noexcept { return descriptor_; }
    /// Whether a descriptor is held.
    bool IsOpen() const noexcept { return descriptor_ >= 0; }
    /// Gives the descriptor up without closing it.
    int Release() noexcept { return std::exchange(descriptor_, -1); }
    /// Closes the held descriptor (errno kept) and holds `descriptor` instead.
    void Reset(int descriptor = -1) noexcept;

private:
    int descriptor_ = -1;
};

} // namespace qx::dsc::osdep
