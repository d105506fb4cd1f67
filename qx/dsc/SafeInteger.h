#pragma once

#include <cstdint>

namespace qx::dsc {

// Checked 32-bit arithmetic for sizes and lengths: a result that does not fit raises OutOfRange
// instead of wrapping. Callers with a fallback (an exact size instead of a doubled one) catch it.

/// a + b; throws OutOfRange when the sum exceeds 0xFFFFFFFF.
std::uint32_t SafeAdd(std::uint32_t a, std::uint32_t b);

/// a × b; throws OutOfRange when the product exceeds 0xFFFFFFFF.
std::uint32_t SafeMultiply(std::uint32_t a, std::uint32_t b);

/// count × unitSize as a byte size, computed in 64 bits; throws OutOfRange when it exceeds
/// 0xFFFFFFFF (so a block of that size can always be described by a 32-bit number).
std::uint32_t SafeByteSize(std::uint64_t count, std::uint64_t unitSize);

/// value as unsigned; throws OutOfRange when it is negative.
std::uint32_t SafeToUnsigned(std::int32_t value);

} // namespace qx::dsc
