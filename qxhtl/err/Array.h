#pragma once

#include "qxhtl/err/Allocator.h"
#include "qxhtl/err/Status.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace qxerr {

/// A status-aware growable array: operations that may allocate take a status, do nothing when
/// it holds an error, and report a failed allocation as -52000 leaving the array unchanged.
/// Growth goes to the largest of the need, 8 and 1.5 times the old capacity.
template <typename T> class Array {
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements move without throwing");

public:
    Array() noexcept = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept
        : items_(std::exchange(other.items_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Array& operator=(Array&& other) noexcept {
        if (this != &other) {
            release();
            items_ = std::exchange(other.items_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~Array() { release(); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    T& operator[](std::size_t i) noexcept { return items_[i]; }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    T* begin() noexcept { return items_; }
    T* end() noexcept { return items_ + size_; }
    const T* begin() const noexcept { return items_; }
    const T* end() const noexcept { return items_ + size_; }

    /// Makes room for `count` elements; false on failure or when `status` holds an error.
    bool reserve(std::size_t count, Status& status) noexcept {
        if (status.isError()) {
            return false;
        }
        if (count <= capacity_ && items_ != nullptr) {
            return true;
        }
        // Refuse counts whose byte size would overflow; allocate() reports them as memory full.
        if (count > kMaxCount) {
            return allocate(SIZE_MAX, status) != nullptr;
        }
        const std::size_t grown =
            std::min(kMaxCount, std::max({count, std::size_t{8}, capacity_ + capacity_ / 2}));
        T* items = static_cast<T*>(allocate(grown * sizeof(T), status));
        if (items == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(items + i)) T(std::move(items_[i]));
            items_[i].~T();
        }
        deallocate(items_);
        items_ = items;
        capacity_ = grown;
        return true;
    }

    /// Appends `item`; false on failure (array unchanged, `item` not moved from).
    bool push(T&& item, Status& status) noexcept {
        if (size_ == SIZE_MAX || !reserve(size_ + 1, status)) {
            if (size_ == SIZE_MAX) {
                (void)allocate(SIZE_MAX, status);
            }
            return false;
        }
        ::new (static_cast<void*>(items_ + size_)) T(std::move(item));
        ++size_;
        return true;
    }

private:
    static constexpr std::size_t kMaxCount = SIZE_MAX / 4 / sizeof(T);

    void release() noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            items_[i].~T();
        }
        deallocate(items_);
        items_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace qxerr
