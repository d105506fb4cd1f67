#include "qx/dsc/SafeInteger.h"

#include "qx/dsc/Exception.h"

namespace qx::dsc {

namespace {
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
} // namespace

std::uint32_t SafeAdd(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    if (sum > kMax32) {
        QX_THROW(exception::OutOfRange);
    }
    return static_cast<std::uint32_t>(sum);
}

std::uint32_t SafeMultiply(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t product = std::uint64_t{a} * b;
    if (product > kMax32) {
        QX_THROW(exception::OutOfRange);
    }
    return static_cast<std::uint32_t>(product);
}

std::uint32_t SafeByteSize(std::uint64_t count, std::uint64_t unitSize) {
    // Either factor above 32 bits already makes the product too large (unless the other is 0),
    // and two 32-bit factors cannot overflow 64 bits.
    if (count != 0 && unitSize != 0 && (count > kMax32 || unitSize > kMax32)) {
        QX_THROW(exception::OutOfRange);
    }
    const std::uint64_t bytes = count * unitSize;
    if (bytes > kMax32) {
        QX_THROW(exception::OutOfRange);
    }
    return static_cast<std::uint32_t>(bytes);
}

std::uint32_t SafeToUnsigned(std::int32_t value) {
    if (value < 0) {
        QX_THROW(exception::OutOfRange);
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace qx::dsc
