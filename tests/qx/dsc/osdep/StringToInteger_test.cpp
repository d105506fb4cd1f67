/*
 * Checks the StringToInteger8, 16 and 32 parsers against one shared table. Each row gives the
 * result expected at every width, or kFails when UnableToConvert must be thrown. The
 * pointer-and-length overloads take a base, a strict flag and a sign flag passed by reference.
 * They return the magnitude and report a leading minus through that flag. Strict mode refuses
 * leading blanks, trailing text and a missing digit; lenient mode stops at the first character
 * that is not a digit. A second table checks the string overloads, and further tests cover the
 * length bound and the throw site.
 */
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/StringToInteger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using qx::dsc::exception::UnableToConvert;
using qx::dsc::osdep::StringToInteger16;
using qx::dsc::osdep::StringToInteger32;
using qx::dsc::osdep::StringToInteger8;

// Marks a case that must throw UnableToConvert.
constexpr std::int64_t kFails = std::numeric_limits<std::int64_t>::min();

// The pointer-and-length forms, picked out of their string-form overloads.
using Raw32 = std::uint32_t (*)(const char*, std::size_t, int, bool&, bool);
using Raw16 = std::uint16_t (*)(const char*, std::size_t, int, bool&, bool);
using Raw8 = std::uint8_t (*)(const char*, std::size_t, int, bool&, bool);

// One row of the table. Each width's column is checked on its own, so a single text can fit 32
// bits yet fail at 8 bits.
struct Case {
    std::string text;
    int base;
    bool strict;
    std::int64_t expect32; // kFails: UnableToConvert
    std::int64_t expect16;
    std::int64_t expect8;
    bool negative; // the sign flag, checked when the parse succeeds
};

// Worked rows: "0x100" is 256, which fits 16 and 32 bits but not 8. "-ff" yields 255 with the sign
// flag set. Lenient base 10 reads "0x1F" up to the x and gives 0. "4294967296" fails even in
// lenient mode, so overflow is never relaxed. Leading zeros in "000…42" do not count against the
// width.
const Case kCases[] = {
    // Base 16 and its prefix.
    {"0x1F", 16, true, 31, 31, 31, false},
    {"0X1f", 16, true, 31, 31, 31, false},
    {"0x", 16, true, kFails, kFails, kFails, false},
    {"0x", 16, false, 0, 0, 0, false},
    {"1g", 16, true, kFails, kFails, kFails, false},
    {"1g", 16, false, 1, 1, 1, false},
    {"ff", 16, true, 255, 255, 255, false},
    {"FF", 16, true, 255, 255, 255, false},
    {"0x100", 16, true, 256, 256, kFails, false},
    {"-ff", 16, true, 255, 255, 255, true},
    {"0x1F", 10, true, kFails, kFails, kFails, false},
    {"0x1F", 10, false, 0, 0, 0, false},
    {"ffffffff", 16, true, 0xFFFFFFFF, kFails, kFails, false},
    {"100000000", 16, true, kFails, kFails, kFails, false},
    // Base 10 and the width limits.
    {"4294967295", 10, true, 0xFFFFFFFF, kFails, kFails, false},
    {"4294967296", 10, true, kFails, kFails, kFails, false},
    {"4294967296", 10, false, kFails, kFails, kFails, false},
    {"99999999999999999999", 10, false, kFails, kFails, kFails, false},
    {"65535", 10, true, 65535, 65535, kFails, false},
    {"65536", 10, true, 65536, kFails, kFails, false},
    {"255", 10, true, 255, 255, 255, false},
    {"256", 10, true, 256, 256, kFails, false},
    {"0", 10, true, 0, 0, 0, false},
    {"000000000000000000000042", 10, true, 42, 42, 42, false},
    {"-5", 10, true, 5, 5, 5, true},
    {"+7", 10, true, 7, 7, 7, false},
    {"-", 10, true, kFails, kFails, kFails, true},
    {"-", 10, false, 0, 0, 0, true},
    {"+", 10, false, 0, 0, 0, false},
    {"--5", 10, true, kFails, kFails, kFails, true},
    {"", 10, true, kFails, kFails, kFails, false},
    {"", 10, false, 0, 0, 0, false},
    // White space and trailing text.
    {" 5", 10, true, kFails, kFails, kFails, false},
    {" 5", 10, false, 5, 5, 5, false},
    {"\t\n -12", 10, false, 12, 12, 12, true},
    {"   ", 10, false, 0, 0, 0, false},
    {"12 ", 10, true, kFails, kFails, kFails, false},
    {"12 ", 10, false, 12, 12, 12, false},
    {"12a", 10, false, 12, 12, 12, false},
    {"12.5", 10, false, 12, 12, 12, false},
    {std::string("1\0"
                 "2",
                 3),
     10, true, kFails, kFails, kFails, false},
    {std::string("1\0"
                 "2",
                 3),
     10, false, 1, 1, 1, false},
    {"1@", 16, false, 1, 1, 1, false},
    {"@", 16, true, kFails, kFails, kFails, false},
    {"[", 36, true, kFails, kFails, kFails, false},
    {"\xC3\xA9", 36, true, kFails, kFails, kFails, false},
    // Other bases.
    {"101", 2, true, 5, 5, 5, false},
    {"102", 2, true, kFails, kFails, kFails, false},
    {"102", 2, false, 2, 2, 2, false},
    {"777", 8, true, 511, 511, kFails, false},
    {"zz", 36, true, 1295, 1295, kFails, false},
    {"Zz", 36, true, 1295, 1295, kFails, false},
    {"1z141z3", 36, true, 0xFFFFFFFF, kFails, kFails, false},
    {"1z141z4", 36, true, kFails, kFails, kFails, false},
    {"11111111111111111111111111111111", 2, true, 0xFFFFFFFF, kFails, kFails, false},
    {"100000000000000000000000000000000", 2, true, kFails, kFails, kFails, false},
    // Base out of range, even for valid digits.
    {"0", 1, true, kFails, kFails, kFails, false},
    {"0", 37, false, kFails, kFails, kFails, false},
    {"0", 0, false, kFails, kFails, kFails, false},
    {"0", -10, false, kFails, kFails, kFails, false},
};

// The sign flag starts as the opposite of the expected value. A passing check therefore proves
// that parse wrote the flag and did not just leave it alone.
template <typename Parse> void Check(const Case& c, std::int64_t expected, Parse parse) {
    bool negative = !c.negative;
    if (expected == kFails) {
        EXPECT_THROW(parse(c.text.data(), c.text.size(), c.base, negative, c.strict),
                     UnableToConvert);
        return;
    }
    EXPECT_EQ(
        static_cast<std::int64_t>(parse(c.text.data(), c.text.size(), c.base, negative, c.strict)),
        expected);
    // This line is reached only on success, so the flag is not checked when the parse throws.
    EXPECT_EQ(negative, c.negative);
}

TEST(StringToInteger, CasesForEveryWidth) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("'" + c.text + "' base " + std::to_string(c.base) +
                     (c.strict ? " strict" : " lenient"));
        {
            SCOPED_TRACE("32-bit");
            // The cast picks the pointer-and-length overload out of the overload set. Without it
            // the name is ambiguous and Parse cannot be deduced.
            Check(c, c.expect32, static_cast<Raw32>(StringToInteger32));
        }
        {
            SCOPED_TRACE("16-bit");
            Check(c, c.expect16, static_cast<Raw16>(StringToInteger16));
        }
        {
            SCOPED_TRACE("8-bit");
            Check(c, c.expect8, static_cast<Raw8>(StringToInteger8));
        }
    }
}

TEST(StringToInteger, LengthBoundsTheText) {
    bool negative = false;
    const char text[] = "12345";
    // A length of 3 bounds the text to "123" although the array goes on. Strict mode passes
    // because no trailing text lies inside that length.
    EXPECT_EQ(StringToInteger32(text, 3, 10, negative, true), 123u);
    EXPECT_THROW(StringToInteger32(nullptr, 3, 10, negative, false), UnableToConvert);
    EXPECT_EQ(StringToInteger32(nullptr, 0, 10, negative, false), 0u);
}

TEST(StringToInteger, ThrowSiteNamesTheModule) {
    bool negative = false;
    try {
        StringToInteger8("256", 3, 10, negative, true);
        FAIL() << "no exception";
    } catch (const UnableToConvert& e) {
        // The exception records the source file that threw it, and it must be the module's own
        // source.
        EXPECT_STREQ(e.File(), "qx/dsc/osdep/StringToInteger.cpp");
        EXPECT_STREQ(e.what(), "Unable to convert.");
    }
}

// These rows have no strict or sign columns, because the string forms fold the sign into the
// returned value.
struct SignedCase {
    std::string text;
    int base;
    std::int64_t expect32; // kFails: UnableToConvert
    std::int64_t expect16;
    std::int64_t expect8;
};

// The string forms: strict, signed in base 10 only, magnitudes read back as two's complement.
const SignedCase kSignedCases[] = {
    {"-5", 10, -5, -5, -5},
    {"+7", 10, 7, 7, 7},
    {"0", 10, 0, 0, 0},
    {"-0", 10, 0, 0, 0},
    {"4294967295", 10, -1, kFails, kFails},
    {"-1", 10, -1, -1, -1},
    {"2147483648", 10, -2147483648LL, kFails, kFails},
    {"-2147483648", 10, -2147483648LL, kFails, kFails},
    {"65535", 10, 65535, -1, kFails},
    {"-32768", 10, -32768, -32768, kFails},
    {"255", 10, 255, 255, -1},
    {"-128", 10, -128, -128, -128},
    {"-ff", 16, 255, 255, -1},
    {"0x1F", 16, 31, 31, 31},
    {"-101", 2, 5, 5, 5},
    {" 5", 10, kFails, kFails, kFails},
    {"12 ", 10, kFails, kFails, kFails},
    {"", 10, kFails, kFails, kFails},
    {"-", 10, kFails, kFails, kFails},
    {std::string("5\0", 2), 10, kFails, kFails, kFails},
    {"4294967296", 10, kFails, kFails, kFails},
    {"5", 37, kFails, kFails, kFails},
};

template <typename Parse>
void CheckSigned(const qx::dsc::NString& text, int base, std::int64_t expected, Parse parse) {
    if (expected == kFails) {
        EXPECT_THROW(parse(text, base), UnableToConvert);
    } else {
        EXPECT_EQ(static_cast<std::int64_t>(parse(text, base)), expected);
    }
}

TEST(StringToInteger, StringFormsForEveryWidth) {
    using qx::dsc::NString;
    // Examples: "4294967295" reads back as -1 at 32 bits, and "255" as -1 at 8 bits. "-ff" in base
    // 16 keeps 255 at 32 bits, so the minus is not applied in that base.
    for (const SignedCase& c : kSignedCases) {
        SCOPED_TRACE("'" + c.text + "' base " + std::to_string(c.base));
        // The length is given explicitly, so the "5\0" row keeps its embedded null byte.
        const NString text(c.text.data(), static_cast<std::uint32_t>(c.text.size()));
        CheckSigned(text, c.base, c.expect32,
                    [](const NString& t, int b) { return StringToInteger32(t, b); });
        CheckSigned(text, c.base, c.expect16,
                    [](const NString& t, int b) { return StringToInteger16(t, b); });
        CheckSigned(text, c.base, c.expect8,
                    [](const NString& t, int b) { return StringToInteger8(t, b); });
    }
}

} // namespace
