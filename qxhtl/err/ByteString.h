#pragma once

#include "qxhtl/err/Status.h"

#include <cstddef>

namespace qxerr {

/// A status-aware byte string: every operation that may allocate takes a status, does nothing
/// when it holds an error, and reports a failed allocation as -52000 leaving the string as it
/// was. Growth goes to the largest of the need, 127 and 1.5 times the old capacity.
class ByteString {
public:
    ByteString() noexcept = default;
    ByteString(const ByteString&) = delete;
    ByteString& operator=(const ByteString&) = delete;
    /// Takes other's block; other is left empty.
    ByteString(ByteString&& other) noexcept;
    ByteString& operator=(ByteString&& other) noexcept;
    ~ByteString();

    /// The text, NUL-terminated; "" when nothing was ever stored.
    const char* c_str() const noexcept { return data_ != nullptr ? data_ : ""; }
    std::size_t size() const noexcept { return length_; }
    /// Bytes the string can hold without growing (the terminating NUL not counted).
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return length_ == 0; }

    /// Makes room for `count` bytes; false on failure or when `status` holds an error.
    bool reserve(std::size_t count, Status& status) noexcept;
    /// Replaces the text by `length` bytes at `text`; false on failure (string unchanged).
    bool assign(const char* text, std::size_t length, Status& status) noexcept;
    /// Replaces the text by the NUL-terminated `text`; false on failure (string unchanged).
    bool assign(const char* text, Status& status) noexcept;
    /// Appends `length` bytes at `text`; false on failure (string unchanged).
    bool append(const char* text, std::size_t length, Status& status) noexcept;
    /// Whether the text is exactly `text` (byte for byte, same length).
    bool equals(const char* text) const noexcept;

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

} // namespace qxerr
