/*
 * Checks how native byte file names convert to and from wide strings. FromNativeName decodes
 * well-formed UTF-8 into scalar values and turns each byte it cannot decode into the escape value
 * 0xDC00 plus that byte. ToNativeName writes scalars back as UTF-8 and each escape back as its
 * single byte. ToDisplayText renders a wide name as UTF-8 and shows escapes as \xNN. Fixed tables
 * pin each edge of these rules, while seeded random rounds check that any byte string and any
 * scalar text survive a round trip.
 */
#include "qx/dsc/osdep/FileName.h"

#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qx::dsc::osdep {
namespace {

// Copies by pointer and length rather than up to a terminator, so embedded NULs are kept; the size
// is narrowed to 32 bits, which the short test strings never exceed.
WString W(const std::wstring& text) {
    return WString(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Both Std overloads build from Data and Size, so a NUL inside a name takes part in the comparison
// instead of ending it.
std::wstring Std(const WString& text) {
    return std::wstring(text.Data(), text.Size());
}

std::string Std(const NString& text) {
    return std::string(text.Data(), text.Size());
}

// "41 C3 A9": readable bytes for failure messages.
std::string Hex(const std::string& bytes) {
    std::string text;
    // Room for "%02X ": two digits, a space and the terminator, e.g. 0xA9 prints "A9 ".
    char digits[4];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", byte);
        text += digits;
    }
    return text;
}

std::string Hex(const std::wstring& text) {
    std::string result;
    // "U+" plus up to eight hex digits, a space and the terminator fit in 16; values below 0x10000
    // print four digits, e.g. 0xDC80 gives "U+DC80 ".
    char digits[16];
    for (wchar_t c : text) {
        std::snprintf(digits, sizeof digits, "U+%04X ", static_cast<unsigned>(c));
        result += digits;
    }
    return result;
}

// Hex escapes are cut into separate literals where a hex digit follows, or the escape would
// swallow it.
TEST(FileNameTest, DecodesValidUtf8AndEscapesEveryOtherByte) {
    // Each case gives input bytes and the expected wide text. A byte that cannot start or continue
    // a valid sequence becomes 0xDC00 plus the byte, and a rejected lead escapes only itself, so
    // decoding starts again at the next byte: 0xC3 0xC3 0xA9 gives 0xDCC3 and then U+00E9.
    const struct {
        const char* what;
        std::string bytes;
        std::wstring wide;
    } cases[] = {
        {"empty", "", L""},
        {"ascii", "/etc/a b.ini", L"/etc/a b.ini"},
        {"ascii controls", "\x01\x1F\x7F", L"\x01\x1F\x7F"},
        {"2 bytes", "caf\xC3\xA9", L"caf\u00E9"},
        {"2 bytes smallest", "\xC2\x80", L"\u0080"},
        {"2 bytes largest", "\xDF\xBF", L"\u07FF"},
        {"3 bytes", "\xE2\x82\xAC", L"\u20AC"},
        {"3 bytes smallest", "\xE0\xA0\x80", L"\u0800"},
        {"3 bytes below the surrogates", "\xED\x9F\xBF", L"\uD7FF"},
        {"3 bytes above the surrogates", "\xEE\x80\x80", L"\uE000"},
        {"3 bytes largest", "\xEF\xBF\xBF", L"\uFFFF"},
        {"4 bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"4 bytes smallest", "\xF0\x90\x80\x80", L"\U00010000"},
        {"4 bytes largest", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"lone continuation first", "\x80", L"\xDC80"},
        {"lone continuation last", "\xBF", L"\xDCBF"},
        {"lone continuation between ascii", "a\x80z", L"a\xDC80z"},
        {"continuation after a complete sequence", "\xC3\xA9\xA9", L"\u00E9\xDCA9"},
        {"C0 lead (overlong NUL)", "\xC0\x80", L"\xDCC0\xDC80"},
        {"C1 lead (overlong ASCII)", "\xC1\xBF", L"\xDCC1\xDCBF"},
        {"F5 lead", "\xF5\x80\x80\x80", L"\xDCF5\xDC80\xDC80\xDC80"},
        {"F8 lead", "\xF8\x88\x80\x80\x80", L"\xDCF8\xDC88\xDC80\xDC80\xDC80"},
        {"FE and FF", "\xFE\xFF", L"\xDCFE\xDCFF"},
        {"overlong 3 bytes", "\xE0\x80\xAF", L"\xDCE0\xDC80\xDCAF"},
        {"overlong 3 bytes largest", "\xE0\x9F\xBF", L"\xDCE0\xDC9F\xDCBF"},
        {"overlong 4 bytes", "\xF0\x80\x80\xAF", L"\xDCF0\xDC80\xDC80\xDCAF"},
        {"overlong 4 bytes largest", "\xF0\x8F\xBF\xBF", L"\xDCF0\xDC8F\xDCBF\xDCBF"},
        {"encoded high surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
        {"encoded low surrogate", "\xED\xB2\x80", L"\xDCED\xDCB2\xDC80"},
        {"encoded escape value", "\xED\xB3\xA9", L"\xDCED\xDCB3\xDCA9"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},
        {"2 bytes cut at the end", "a\xC3", L"a\xDCC3"},
        {"3 bytes cut at the end", "\xE2\x82", L"\xDCE2\xDC82"},
        {"4 bytes cut at the end", "\xF0\x9F\x98", L"\xDCF0\xDC9F\xDC98"},
        {"2 bytes cut before ascii",
         "\xC3"
         "A",
         L"\xDCC3"
         L"A"},
        {"3 bytes cut before ascii",
         "\xE2\x82"
         "A",
         L"\xDCE2\xDC82"
         L"A"},
        {"4 bytes cut before ascii",
         "\xF0\x9F\x98"
         "A",
         L"\xDCF0\xDC9F\xDC98"
         L"A"},
        {"lead before a complete sequence", "\xC3\xC3\xA9", L"\xDCC3\u00E9"},
        {"lead before a 4-byte sequence", "\xE2\xF0\x9F\x98\x80", L"\xDCE2\U0001F600"},
        {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.bytes));
        // The explicit-length overload comes first so the embedded-NUL case is decoded in full.
        const WString wide = FromNativeName(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(Std(wide), c.wide) << Hex(Std(wide));
        // Input holding a NUL skips both checks: c_str would stop at it, and ToNativeName refuses
        // a NUL, as EncodingRefusesNulAndNonScalarValues shows.
        if (c.bytes.find('\0') == std::string::npos) {
            // The round trip must be byte-exact even for invalid input, because every escape
            // encodes back to the one byte it came from.
            EXPECT_EQ(Std(ToNativeName(wide)), c.bytes);
            // The NUL-terminated overload reads the same bytes.
            EXPECT_EQ(Std(FromNativeName(c.bytes.c_str())), c.wide);
        }
    }
}

// A null pointer decodes to an empty name whether or not a length comes with it, and an empty
// WString encodes to no bytes.
TEST(FileNameTest, NullAndTerminatedInputs) {
    EXPECT_EQ(FromNativeName(nullptr).Size(), 0u);
    EXPECT_EQ(FromNativeName(nullptr, 0).Size(), 0u);
    // The terminated form stops at the first NUL.
    EXPECT_EQ(Std(FromNativeName("ab\0cd")), L"ab");
    EXPECT_EQ(ToNativeName(WString()).Size(), 0u);
}

TEST(FileNameTest, RandomBytesRoundTripExactly) {
    // A fixed seed, printed and traced, makes any failing round repeatable.
    const std::uint32_t seed = 20261213;
    std::printf("FileNameTest.RandomBytesRoundTripExactly seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Bytes start at 1 so no NUL enters the input, which would make the ToNativeName round trip
    // throw.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 48);
    // A kind of 0, one draw in four, appends the UTF-8 of a random scalar; the other three append
    // one random byte.
    std::uniform_int_distribution<int> kind(0, 3);
    // Mostly random bytes; a share of well-formed sequences so that valid and invalid input mix.
    std::uniform_int_distribution<std::uint32_t> scalar(0x80, 0x10FFFF);
    for (int round = 0; round < 5000; ++round) {
        std::string bytes;
        const int parts = length(random);
        for (int i = 0; i < parts; ++i) {
            if (kind(random) != 0) {
                bytes.push_back(static_cast<char>(byte(random)));
                continue;
            }
            std::uint32_t value = scalar(random);
            // Surrogates are not scalars and would be refused, so they are shifted down by 0x800
            // into 0xD000..0xD7FF, e.g. 0xDC80 becomes 0xD480.
            if (value >= 0xD800 && value <= 0xDFFF) {
                value -= 0x800;
            }
            // The well-formed sequence comes from ToNativeName itself, so this relies on the
            // encoder matching the decoder.
            bytes += Std(ToNativeName(W(std::wstring(1, static_cast<wchar_t>(value)))));
        }
        SCOPED_TRACE(Hex(bytes));
        const WString wide = FromNativeName(bytes.data(), bytes.size());
        // Every decoded value must be an escape in 0xDC80..0xDCFF or a scalar; any other value
        // would be one that ToNativeName refuses, breaking the round trip.
        for (std::uint32_t i = 0; i < wide.Size(); ++i) {
            const auto value = static_cast<std::uint32_t>(*wide.At(i));
            const bool escaped = value >= 0xDC80 && value <= 0xDCFF;
            const bool scalarValue = value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
            ASSERT_TRUE(escaped || scalarValue) << Hex(Std(wide));
        }
        // ASSERT ends the test at the first bad round, so the trace names the bytes that failed.
        ASSERT_EQ(Std(ToNativeName(wide)), bytes);
    }
}

// Runs in the opposite direction. Shifted surrogates never reach the escape range, so the text
// holds only scalars, the bytes are well-formed UTF-8, and decoding must give back the same text.
TEST(FileNameTest, ScalarValuesRoundTripThroughBytes) {
    const std::uint32_t seed = 4711;
    std::printf("FileNameTest.ScalarValuesRoundTripThroughBytes seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Starts at 1 to keep NUL, which encoding refuses, out of the text.
    std::uniform_int_distribution<std::uint32_t> scalar(1, 0x10FFFF);
    std::uniform_int_distribution<int> length(0, 32);
    for (int round = 0; round < 2000; ++round) {
        std::wstring text;
        for (int i = length(random); i > 0; --i) {
            std::uint32_t value = scalar(random);
            if (value >= 0xD800 && value <= 0xDFFF) {
                value -= 0x800;
            }
            text.push_back(static_cast<wchar_t>(value));
        }
        SCOPED_TRACE(Hex(text));
        const NString bytes = ToNativeName(W(text));
        ASSERT_EQ(Std(FromNativeName(bytes.Data(), bytes.Size())), text);
    }
}

// An escape always encodes as its single byte, even when neighbouring escapes together spell valid
// UTF-8: 0xDCC3 0xDCA9 writes 0xC3 0xA9, which decodes later as U+00E9, so such a wide name does
// not survive a round trip unchanged.
TEST(FileNameTest, EncodingWritesEscapesAsSingleBytes) {
    const struct {
        std::wstring wide;
        std::string bytes;
    } cases[] = {
        {L"\xDC80", "\x80"},
        {L"\xDCFF", "\xFF"},
        {L"a\xDCE9z", "a\xE9z"},
        // Escapes that together form valid UTF-8 give those bytes; they decode as the character.
        {L"\xDCC3\xDCA9", "\xC3\xA9"},
        {L"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80"},
        {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.wide));
        EXPECT_EQ(Std(ToNativeName(W(c.wide))), c.bytes);
    }
}

// Throws InvalidArgument for NUL, any surrogate outside the escape range 0xDC80..0xDCFF, values
// above 0x10FFFF and negative values.
TEST(FileNameTest, EncodingRefusesNulAndNonScalarValues) {
    // int64 holds both 0x7FFFFFFF and the negative values before the cast to wchar_t; -0xDC80
    // checks that a negative value is not taken for the escape 0xDC80.
    const std::int64_t refused[] = {
        0,      0xD800,   0xDBFF,     0xDC00, 0xDC7F,  0xDD00,
        0xDFFF, 0x110000, 0x7FFFFFFF, -1,     INT_MIN, -0xDC80,
    };
    for (std::int64_t value : refused) {
        SCOPED_TRACE(value);
        std::wstring text = L"ab";
        text.push_back(static_cast<wchar_t>(value));
        text += L"c";
        EXPECT_THROW(ToNativeName(W(text)), exception::InvalidArgument);
        // Alone as well: the check does not depend on what surrounds the value.
        EXPECT_THROW(ToNativeName(W(std::wstring(1, static_cast<wchar_t>(value)))),
                     exception::InvalidArgument);
    }
}

TEST(FileNameTest, DisplayTextShowsEscapesAndReplacesNonScalarValues) {
    // The UTF-8 of the replacement character, written for every value that is neither a scalar nor
    // an escape.
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::wstring wide;
        std::string display;
    } cases[] = {
        {L"", ""},
        {L"Stopping service a.service\n", "Stopping service a.service\n"},
        {L"/tmp/caf\u00E9", "/tmp/caf\xC3\xA9"},
        {L"\u20AC\U0001F600", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {L"/tmp/caf\xDCE9", "/tmp/caf\\xE9"},
        {L"\xDC80\xDCFF\xDCAB", "\\x80\\xFF\\xAB"},
        {L"\xDCC3\xDCA9", "\\xC3\\xA9"},
        {L"a\xD800z", "a" + replacement + "z"},
        {L"\xDC7F", replacement},
        {L"\xDD00", replacement},
        {L"\xDFFF", replacement},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), replacement},
        {std::wstring(1, static_cast<wchar_t>(-1)), replacement},
        {std::wstring(1, static_cast<wchar_t>(INT_MIN)), replacement},
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.wide));
        // Compared as hex so that a mismatch in backslashes or replacement bytes is readable in
        // the failure message.
        EXPECT_EQ(Hex(Std(ToDisplayText(W(c.wide)))), Hex(c.display));
    }
}

// The display text of any decoded name shows exactly the bytes it came from: UTF-8 as it is,
// every other byte as its escape.
TEST(FileNameTest, DisplayTextOfADecodedNameShowsItsBytes) {
    const struct {
        std::string bytes;
        std::string display;
    } cases[] = {
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {"caf\xE9.txt", "caf\\xE9.txt"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF0\x9F\x98", "\\xF0\\x9F\\x98"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Hex(c.bytes));
        // Only undecodable bytes turn into escapes: "caf\xE9.txt" decodes 0xE9 to 0xDCE9, which
        // the display renders as the four characters \xE9.
        EXPECT_EQ(Std(ToDisplayText(FromNativeName(c.bytes.c_str()))), c.display);
    }
}

} // namespace
} // namespace qx::dsc::osdep
