/*
 * ByteString owns one heap block holding length_ bytes and a NUL, with room for capacity_ bytes
 * besides the terminator. Every change goes through reserve, which takes a status, does nothing
 * once it holds an error, and grows the block to the largest of the need, 127 bytes and 1.5 times
 * the old capacity. Moves hand the block over and leave the source empty with no block.
 */
#include "qxhtl/err/ByteString.h"

#include "qxhtl/err/Allocator.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qxerr {

ByteString::ByteString(ByteString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)) {}

ByteString& ByteString::operator=(ByteString&& other) noexcept {
    if (this != &other) {
        deallocate(data_);
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

ByteString::~ByteString() {
    deallocate(data_);
}

bool ByteString::reserve(std::size_t count, Status& status) noexcept {
    if (status.isError()) {
        return false;
    }
    // With no block yet, even a count of 0 allocates, so assign and append can always write the
    // terminator.
    if (data_ != nullptr && count <= capacity_) {
        return true;
    }
    // A count this large cannot be allocated; refuse it before the arithmetic overflows.
    if (count > SIZE_MAX / 4) {
        return allocate(SIZE_MAX, status) != nullptr;
    }
    // Capacity 200 asked for 201 becomes 300, the block 301 bytes with room for the NUL.
    const std::size_t grown = std::max({count, std::size_t{127}, capacity_ + capacity_ / 2});
    auto* block = static_cast<char*>(allocate(grown + 1, status));
    if (block == nullptr) {
        return false;
    }
    if (length_ > 0) {
        std::memcpy(block, data_, length_);
    }
    block[length_] = '\0';
    deallocate(data_);
    data_ = block;
    capacity_ = grown;
    return true;
}

bool ByteString::assign(const char* text, std::size_t length, Status& status) noexcept {
    if (!reserve(length, status)) {
        return false;
    }
    if (length > 0) {
        // memmove because text may lie within this string; such text is no longer than length_, so
        // reserve kept the block.
        std::memmove(data_, text, length);
    }
    data_[length] = '\0';
    length_ = length;
    return true;
}

bool ByteString::assign(const char* text, Status& status) noexcept {
    return assign(text, std::strlen(text), status);
}

bool ByteString::append(const char* text, std::size_t length, Status& status) noexcept {
    if (length > SIZE_MAX / 4 - length_) {
        // reserve(SIZE_MAX) fails through allocate, which records -52000.
        return reserve(SIZE_MAX, status);
    }
    // `text` may lie in this string's own block, which reserve() may replace.
    const std::size_t offset =
        (data_ != nullptr && text >= data_ && text < data_ + length_) ? text - data_ : SIZE_MAX;
    if (!reserve(length_ + length, status)) {
        return false;
    }
    if (length > 0) {
        std::memmove(data_ + length_, offset != SIZE_MAX ? data_ + offset : text, length);
    }
    length_ += length;
    data_[length_] = '\0';
    return true;
}

bool ByteString::equals(const char* text) const noexcept {
    const std::size_t n = std::strlen(text);
    return n == length_ && std::memcmp(c_str(), text, n) == 0;
}

} // namespace qxerr
