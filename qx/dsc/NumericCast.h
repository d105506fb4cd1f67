#pragma once

#include <cstdint>
#include <utility>

namespace qx::dsc {

namespace detail {
/// Raises the OutOfRange of a narrowing conversion; kept out of line so the module is recorded.
[[noreturn]] void ThrowNumericCastOutOfRange();
} // namespace detail

/// Converts value to the integer type To; throws OutOfRange when To cannot hold it exactly.
/// The common uses: a 64-bit count to std::uint32_t, a signed 64-bit difference to std::int32_t.
template <typename To, typename From> constexpr To NumericCast(From value) {
    if (!std::in_range<To>(value)) {
        detail::ThrowNumericCastOutOfRange();
    }
    return static_cast<To>(value);
}

} // namespace qx::dsc
