/*
 * Tests NumericCast's range checks across integer widths and signedness, and the overflow checks
 * of the SafeInteger helpers. Checked runs a call and turns an OutOfRange into nullopt after
 * confirming the throw was stamped with the expected module file and a positive line. This lets
 * each table state fits-or-fails as a plain optional; any other exception escapes and fails the
 * test.
 */
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/SafeInteger.h"

#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace {

using qx::dsc::NumericCast;
namespace ex = qx::dsc::exception;

// The result of call, or nullopt after an OutOfRange stamped with module.
std::optional<std::int64_t> Checked(const std::function<std::int64_t()>& call, const char* module) {
    try {
        return call();
    } catch (const ex::OutOfRange& e) {
        EXPECT_STREQ(e.File(), module);
        EXPECT_GT(e.Line(), 0);
        return std::nullopt;
    }
}

// The File each throw must name: casts report NumericCast.cpp and arithmetic reports
// SafeInteger.cpp.
constexpr const char* kCast = "qx/dsc/NumericCast.cpp";
constexpr const char* kSafe = "qx/dsc/SafeInteger.cpp";

// The 32-bit unsigned boundary: 0xFFFFFFFF fits, but 0x100000000, one past it, does not, and
// neither does the largest 64-bit value.
TEST(NumericCastTest, CountToUnsigned32) {
    const std::pair<std::uint64_t, bool> cases[] = {
        {0, true}, {1, true}, {0xFFFFFFFFu, true}, {0x100000000u, false}, {~0ull, false}};
    for (const auto& [value, fits] : cases) {
        SCOPED_TRACE(value);
        const auto result = Checked([v = value] { return NumericCast<std::uint32_t>(v); }, kCast);
        EXPECT_EQ(result.has_value(), fits);
        // Checking result as well keeps a wrongly thrown fitting case from dereferencing an empty
        // optional; the has_value check above already reports that case.
        if (fits && result) {
            EXPECT_EQ(static_cast<std::uint64_t>(*result), value);
        }
    }
}

// Both ends of int32 fit, and one beyond either end fails; INT32_MAX + 1ll is computed in 64 bits,
// so the case itself does not overflow.
TEST(NumericCastTest, DifferenceToSigned32) {
    const std::pair<std::int64_t, bool> cases[] = {
        {0, true},
        {-1, true},
        {INT32_MAX, true},
        {INT32_MIN, true},
        {INT32_MAX + 1ll, false},
        {INT32_MIN - 1ll, false},
        {INT64_MIN, false},
        {INT64_MAX, false},
    };
    for (const auto& [value, fits] : cases) {
        SCOPED_TRACE(value);
        const auto result = Checked([v = value] { return NumericCast<std::int32_t>(v); }, kCast);
        EXPECT_EQ(result.has_value(), fits);
        if (fits && result) {
            EXPECT_EQ(*result, value);
        }
    }
}

// Conversions across signedness: -1 has no uint32 value, 0x80000000 is one more than INT32_MAX,
// and a non-negative int32 converts unchanged. EXPECT_THROW checks only the type, not the module.
TEST(NumericCastTest, SignChangesAreChecked) {
    EXPECT_THROW(NumericCast<std::uint32_t>(std::int64_t{-1}), ex::OutOfRange);
    EXPECT_THROW(NumericCast<std::int32_t>(std::uint32_t{0x80000000u}), ex::OutOfRange);
    EXPECT_EQ(NumericCast<std::uint32_t>(std::int32_t{7}), 7u);
}

// The table implies a 32-bit unsigned limit: 0xFFFFFFFE + 1 reaches it and 0xFFFFFFFF + 1 fails.
// SafeByteSize(count, size) fails in three cases: the byte total passes 32 bits (0x40000000 * 4 =
// 0x100000000), the count alone is too large, or the product wraps 64 bits to 0 (2^33 * 2^31 =
// 2^64). A size of 0 gives 0 for any count.
TEST(SafeIntegerTest, Operations) {
    struct Case {
        const char* name;
        std::function<std::int64_t()> call;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"add", [] { return qx::dsc::SafeAdd(1, 2); }, 3},
        {"add to the limit", [] { return qx::dsc::SafeAdd(0xFFFFFFFEu, 1); }, 0xFFFFFFFFll},
        {"add past the limit", [] { return qx::dsc::SafeAdd(0xFFFFFFFFu, 1); }, std::nullopt},
        {"add two halves", [] { return qx::dsc::SafeAdd(0x80000000u, 0x80000000u); }, std::nullopt},
        {"multiply", [] { return qx::dsc::SafeMultiply(0x10000u, 0xFFFFu); }, 0xFFFF0000ll},
        {"multiply by zero", [] { return qx::dsc::SafeMultiply(0xFFFFFFFFu, 0); }, 0},
        {"multiply past the limit", [] { return qx::dsc::SafeMultiply(0x10000u, 0x10000u); },
         std::nullopt},
        {"byte size", [] { return qx::dsc::SafeByteSize(0x3FFFFFFFu, 4); }, 0xFFFFFFFCll},
        {"byte size past 32 bits", [] { return qx::dsc::SafeByteSize(0x40000000u, 4); },
         std::nullopt},
        {"byte size of a 64-bit count", [] { return qx::dsc::SafeByteSize(1ull << 40, 1); },
         std::nullopt},
        {"byte size wrapping 64 bits", [] { return qx::dsc::SafeByteSize(1ull << 33, 1ull << 31); },
         std::nullopt},
        {"byte size of nothing", [] { return qx::dsc::SafeByteSize(1ull << 40, 0); }, 0},
        {"unsigned of 0", [] { return qx::dsc::SafeToUnsigned(0); }, 0},
        {"unsigned of max", [] { return qx::dsc::SafeToUnsigned(INT32_MAX); }, INT32_MAX},
        {"unsigned of -1", [] { return qx::dsc::SafeToUnsigned(-1); }, std::nullopt},
        {"unsigned of min", [] { return qx::dsc::SafeToUnsigned(INT32_MIN); }, std::nullopt},
    };
    // A nullopt expectation means the call must throw OutOfRange stamped SafeInteger.cpp;
    // otherwise optional's == also compares the value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Checked(c.call, kSafe), c.expected);
    }
}

} // namespace
