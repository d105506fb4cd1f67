/*
 * Tests the conversions between narrow byte strings and wide strings. NarrowToWide and
 * WideToNarrow take an input range, a code set name and an output start. They also take a cursor
 * that marks the output limit on entry and the end of what was written on return. An empty code
 * set converts through the current LC_CTYPE. The fixture saves LC_CTYPE before each test and
 * restores it afterwards, so tests can switch locales freely with Use. ToWide and ToNarrow wrap
 * the calls with buffers big enough for any input, so only the converter decides the result.
 */
#include "qx/dsc/Exception.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/IConv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using qx::dsc::osdep::NarrowToWide;
using qx::dsc::osdep::WideToNarrow;
namespace ex = qx::dsc::exception;

/// Runs a test under one LC_CTYPE and puts the previous one back.
class IConv : public ::testing::Test {
protected:
    // A null result means the locale is not installed on this host; the failure names it.
    void Use(const char* locale) { ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale; }
    // The name is copied into a string because the pointer setlocale returns may be overwritten by
    // the next setlocale call.
    void SetUp() override { saved_ = std::setlocale(LC_CTYPE, nullptr); }
    void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

std::wstring ToWide(const std::string& bytes, const char* codeSet = "") {
    // The limit is one wide character per input byte, which the tables show is enough: every byte
    // converts or becomes one "?". The extra element gives data() real storage even for empty
    // input.
    std::vector<wchar_t> out(bytes.size() + 1);
    wchar_t* cursor = out.data() + bytes.size();
    const std::uint32_t n =
        NarrowToWide(bytes.data(), bytes.data() + bytes.size(), codeSet, out.data(), cursor);
    // The returned count and the advanced cursor must agree; callers may use either.
    EXPECT_EQ(cursor, out.data() + n);
    return std::wstring(out.data(), n);
}

std::string ToNarrow(const std::wstring& wide, const char* codeSet = "") {
    // Four bytes per wide character is the bound the random round trip checks for the UTF-8
    // locale.
    std::vector<char> out(wide.size() * 4 + 1);
    char* cursor = out.data() + wide.size() * 4;
    const std::uint32_t n =
        WideToNarrow(wide.data(), wide.data() + wide.size(), codeSet, out.data(), cursor);
    EXPECT_EQ(cursor, out.data() + n);
    return std::string(out.data(), n);
}

struct NarrowCase {
    const char* locale;
    std::string bytes;
    std::wstring wide;
};

// Each row is a locale, input bytes and the expected wide text. Explicit lengths keep embedded
// NULs, since conversion works on ranges, not terminated strings.
const NarrowCase kNarrowCases[] = {
    {"C.UTF-8", "\xC3\xA9", L"\u00E9"},
    {"C.UTF-8", "\x41\xFF\x42", L"A?B"},
    {"C.UTF-8", "\xE2\x82", L"??"},                // cut short at the end: one "?" per byte
    {"C.UTF-8", "\xE2\x82\xAC\x80x", L"\u20AC?x"}, // stray continuation byte
    {"C.UTF-8", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"C.UTF-8", "", L""},
    {"C", "\xC3\xA9", L"??"},
    {"C", "plain ASCII", L"plain ASCII"},
    {"C", std::string("\0\x7F\x80", 3), std::wstring(L"\0\x7F?", 3)},
    {"C", "", L""},
};

TEST_F(IConv, NarrowToWideInTheLocale) {
    for (const NarrowCase& c : kNarrowCases) {
        // The trace names the locale and bytes, so a failure identifies its row among the loop's
        // iterations.
        SCOPED_TRACE(std::string(c.locale) + " '" + c.bytes + "'");
        Use(c.locale);
        EXPECT_EQ(ToWide(c.bytes), c.wide);
    }
}

struct WideCase {
    const char* locale;
    std::wstring wide;
    std::string bytes;
};

// Each wide unit that cannot be encoded becomes exactly one "?". This covers a surrogate, -1,
// values past U+10FFFF, and any non-ASCII unit in the C locale.
const WideCase kWideCases[] = {
    {"C.UTF-8", L"\u00E9", "\xC3\xA9"},
    {"C.UTF-8", L"A\u20AC\U0001F600", "A\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"C.UTF-8", std::wstring{L'a', static_cast<wchar_t>(0xD800), L'b'}, "a?b"},
    {"C.UTF-8", std::wstring{static_cast<wchar_t>(-1)}, "?"},
    // Values past U+10FFFF would take five or six bytes; they are not characters.
    {"C.UTF-8",
     std::wstring{static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0x7FFFFFFF), L'a',
                  static_cast<wchar_t>(0x10FFFF)},
     "??a\xF4\x8F\xBF\xBF"},
    {"C.UTF-8", std::wstring(L"x\0y", 3), std::string("x\0y", 3)},
    {"C.UTF-8", L"", ""},
    {"C", L"\u00E9", "?"},
    {"C", L"caf\u00E9 \u20AC", "caf? ?"},
    {"C", L"", ""},
};

TEST_F(IConv, WideToNarrowInTheLocale) {
    for (const WideCase& c : kWideCases) {
        SCOPED_TRACE(std::string(c.locale) + " '" + c.bytes + "'");
        Use(c.locale);
        EXPECT_EQ(ToNarrow(c.wide), c.bytes);
    }
}

// A named code set wins over LC_CTYPE. Under "C", which would give "?", UTF-8 still decodes and
// ISO-8859-1 gives a single byte.
TEST_F(IConv, NamedCodeSetIgnoresTheLocale) {
    Use("C");
    EXPECT_EQ(ToWide("\xC3\xA9", "UTF-8"), L"\u00E9");
    EXPECT_EQ(ToNarrow(L"\u00E9", "UTF-8"), "\xC3\xA9");
    EXPECT_EQ(ToNarrow(L"\u00E9", "ISO-8859-1"), "\xE9");
}

TEST_F(IConv, UnknownCodeSetIsInvalidLocale) {
    Use("C.UTF-8");
    const char bytes[] = "abc";
    const wchar_t wide[] = L"abc";
    // The outputs are roomy, so only the code set can cause the throw.
    wchar_t wout[4];
    char out[16];
    wchar_t* wcursor = wout + 4;
    char* cursor = out + 16;
    EXPECT_THROW(NarrowToWide(bytes, bytes + 3, "NO-SUCH-CODESET", wout, wcursor),
                 ex::InvalidLocale);
    EXPECT_THROW(WideToNarrow(wide, wide + 3, "NO-SUCH-CODESET", out, cursor), ex::InvalidLocale);
    // Even an empty input needs the conversion to open.
    EXPECT_THROW(WideToNarrow(wide, wide, "NO-SUCH-CODESET", out, cursor), ex::InvalidLocale);
    // A null code set is treated like an unknown one.
    EXPECT_THROW(NarrowToWide(bytes, bytes + 3, nullptr, wout, wcursor), ex::InvalidLocale);
    // Besides the type, the exception carries the converter's source file and the message text.
    try {
        NarrowToWide(bytes, bytes + 3, "NO-SUCH-CODESET", wout, wcursor);
    } catch (const ex::InvalidLocale& e) {
        EXPECT_STREQ(e.File(), "qx/dsc/osdep/IConv.cpp");
        EXPECT_STREQ(e.what(), "Invalid locale");
    }
}

TEST_F(IConv, OutputTooSmallStopsAtTheLimit) {
    Use("C.UTF-8");
    {
        SCOPED_TRACE("narrow to wide");
        const std::string bytes = "a\xC3\xA9z";
        // The limit is two slots with a '#' sentinel after it. 'a' and the two-byte character fill
        // both slots, 'z' is dropped, and the sentinel proves nothing is written past the cursor.
        wchar_t out[3] = {0, 0, L'#'};
        wchar_t* cursor = out + 2;
        EXPECT_EQ(NarrowToWide(bytes.data(), bytes.data() + bytes.size(), "", out, cursor), 2u);
        EXPECT_EQ(cursor, out + 2);
        EXPECT_EQ(std::wstring(out, 2), L"a\u00E9");
        EXPECT_EQ(out[2], L'#');
    }
    {
        SCOPED_TRACE("wide to narrow: a character that does not fit is not replaced");
        const std::wstring wide = L"ab\u20AC";
        // "ab" takes 2 of the 4 bytes. The euro sign needs 3, so conversion stops at 2 rather than
        // squeezing in a "?".
        char out[5] = {0, 0, 0, 0, '#'};
        char* cursor = out + 4;
        EXPECT_EQ(WideToNarrow(wide.data(), wide.data() + wide.size(), "", out, cursor), 2u);
        EXPECT_EQ(cursor, out + 2);
        EXPECT_EQ(std::string(out, 2), "ab");
        EXPECT_EQ(out[4], '#');
    }
    {
        SCOPED_TRACE("replacement at the very end of the output");
        // 'a' takes slot one and the first bad byte's "?" takes the last slot. The second bad byte
        // is dropped without overrunning.
        const std::string bytes = "a\xFF\xFF";
        wchar_t out[3] = {0, 0, L'#'};
        wchar_t* cursor = out + 2;
        EXPECT_EQ(NarrowToWide(bytes.data(), bytes.data() + bytes.size(), "", out, cursor), 2u);
        EXPECT_EQ(std::wstring(out, 2), L"a?");
        EXPECT_EQ(out[2], L'#');
    }
    {
        SCOPED_TRACE("no room at all");
        const wchar_t wide[] = L"a";
        char out[1] = {'#'};
        // A cursor equal to the start means zero room: the result is 0 and nothing is touched.
        char* cursor = out;
        EXPECT_EQ(WideToNarrow(wide, wide + 1, "", out, cursor), 0u);
        EXPECT_EQ(cursor, out);
        EXPECT_EQ(out[0], '#');
    }
}

TEST_F(IConv, ReversedRangesAreRejected) {
    Use("C");
    const char bytes[] = "abc";
    wchar_t wout[4];
    wchar_t* wcursor = wout;
    // An input end before its begin is rejected.
    EXPECT_THROW(NarrowToWide(bytes + 3, bytes, "", wout, wcursor), ex::InvalidArgument);
    wcursor = wout;
    // An output start beyond the cursor is rejected as well.
    EXPECT_THROW(NarrowToWide(bytes, bytes + 3, "", wout + 2, wcursor), ex::InvalidArgument);
}

// Random valid code points with NULs: wide -> locale UTF-8 -> wide is the identity, and 4 bytes
// per character are always enough.
TEST_F(IConv, RandomRoundTripInUtf8Locale) {
    Use("C.UTF-8");
    // A fixed seed makes any failing round reproducible.
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::uint32_t> plane(0, 0x10FFFF);
    for (int round = 0; round < 500; ++round) {
        std::wstring wide(rng() % 40, L'\0');
        for (wchar_t& c : wide) {
            // Shifting right by 0, 5, 10 or 15 bits skews values toward short encodings. For
            // example, 0x10FFFF >> 15 is 0x21, a one-byte character.
            std::uint32_t value = plane(rng) >> (rng() % 4 * 5);
            // Surrogates would come back as "?", so they are replaced with NUL to keep the round
            // trip an identity.
            if (value >= 0xD800 && value <= 0xDFFF) {
                value = 0;
            }
            c = static_cast<wchar_t>(value);
        }
        SCOPED_TRACE(round);
        const std::string narrow = ToNarrow(wide);
        ASSERT_LE(narrow.size(), wide.size() * 4);
        ASSERT_EQ(ToWide(narrow), wide);
    }
}

// Every unit converts on its own or becomes one "?", wherever it stands: a long text mixing
// unconvertible characters, surrogates and values past U+10FFFF converts exactly as its units do
// one at a time.
TEST_F(IConv, MixedTextConvertsUnitByUnit) {
    struct Case {
        const char* locale;
        const char* codeSet;
    };
    // The three setups are the C locale, the UTF-8 locale, and a named code set under C.
    const Case cases[] = {{"C", ""}, {"C.UTF-8", ""}, {"C", "ISO-8859-1"}};
    const wchar_t kinds[] = {L'a',
                             L'\0',
                             static_cast<wchar_t>(0xE9),
                             static_cast<wchar_t>(0x20AC),
                             static_cast<wchar_t>(0xD800),
                             static_cast<wchar_t>(0x110000),
                             static_cast<wchar_t>(0x7FFFFFFF),
                             static_cast<wchar_t>(-1)};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        Use(c.locale);
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(std::string(c.locale) + " " + c.codeSet + " round " +
                         std::to_string(round));
            // Lengths run from 0 to 2999 units.
            std::wstring wide(rng() % 3000, L'\0');
            // Runs of one kind, so that both long convertible stretches and clusters of
            // unconvertible units occur.
            for (std::size_t i = 0; i < wide.size();) {
                const wchar_t kind = kinds[rng() % std::size(kinds)];
                // Runs are 1 to 20 units long and are cut at the end of the string.
                for (std::size_t run = 1 + rng() % 20; run > 0 && i < wide.size(); --run, ++i) {
                    wide[i] = kind;
                }
            }
            // The expected text is each unit converted alone and joined. A match shows no state or
            // buffering effect crosses unit boundaries.
            std::string expected;
            for (wchar_t unit : wide) {
                expected += ToNarrow(std::wstring(1, unit), c.codeSet);
            }
            ASSERT_EQ(ToNarrow(wide, c.codeSet), expected);
        }
    }
}

// The string type's locale conversions are the main users of these functions.
TEST_F(IConv, StringTypeConvertsThroughTheLocale) {
    using qx::dsc::NString;
    using qx::dsc::WString;
    struct Case {
        const char* locale;
        std::string bytes;
        std::wstring wide;     // bytes converted to wide
        std::string bytesBack; // wide converted back
    };
    const Case cases[] = {
        {"C.UTF-8", "caf\xC3\xA9", L"caf\u00E9", "caf\xC3\xA9"},
        {"C.UTF-8", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", L"\U0001F600\U0001F600",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"C.UTF-8", "a\xFF", L"a?", "a?"},
        {"C", "caf\xC3\xA9", L"caf??", "caf??"},
        {"C", "", L"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " '" + c.bytes + "'");
        Use(c.locale);
        // The narrow string is built from bytes and an explicit length, so it takes no terminator.
        const NString narrow(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
        // Constructing each string type from the other is expected to convert through the current
        // locale.
        const WString wide(narrow);
        EXPECT_EQ(std::wstring(wide.Data(), wide.Size()), c.wide);
        const NString back(wide);
        EXPECT_EQ(std::string(back.Data(), back.Size()), c.bytesBack);
    }
    // Four bytes per character always suffice: the longest characters convert whole.
    Use("C.UTF-8");
    const WString emoji(1000, static_cast<wchar_t>(0x10FFFF));
    // 1000 characters at U+10FFFF take 4 bytes each, giving 4000, so the string type's buffer
    // holds full-width characters.
    EXPECT_EQ(NString(emoji).Size(), 4000u);
    const WString beyondUnicode(1000, static_cast<wchar_t>(0x7FFFFFFF));
    // Each unit past Unicode becomes one "?", so 1000 units give 1000 bytes.
    EXPECT_EQ(NString(beyondUnicode).Size(), 1000u);
}

} // namespace
