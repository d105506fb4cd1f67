/*
 * Exercises the UTF-8 and wide conversions in both directions: the pointer-range forms that write
 * into a caller's buffer, the Count forms that size that buffer first, and the NString/WString
 * forms that allocate. Fixed vectors pin the accepted encoding, which goes past Unicode to five-
 * and six-byte forms up to 0x7FFFFFFF and accepts surrogates, while overlong, stray and cut-short
 * sequences throw InvalidSequence. Further tests cover overflow without partial writes, argument
 * checks, null sources, '?' for values no form can hold, and seeded random round trips in which
 * the counter and the converter must agree.
 */
#include "qx/dsc/Exception.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/Utf8ToWide.h"
#include "qx/dsc/WideToUtf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using qx::dsc::Utf8ToWide;
using qx::dsc::Utf8ToWideCount;
using qx::dsc::WideToUtf8;
using qx::dsc::WideToUtf8Count;
namespace ex = qx::dsc::exception;

// Renders each byte as two uppercase hex digits plus a space, so "\xC3\xA9" becomes "C3 A9 " and
// traces show bytes that would not print.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes at 0x80 and above from going negative before the
    // shift and mask.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
        out += ' ';
    }
    return out;
}

// Sizes the result with the counter, converts into exactly that room, and checks the converter
// wrote as many characters as were counted, so every use also tests that the two agree.
std::wstring Decode(const std::string& bytes) {
    std::wstring out(Utf8ToWideCount(bytes.data(), bytes.data() + bytes.size()), L'\0');
    const std::uint32_t n =
        Utf8ToWide(bytes.data(), bytes.data() + bytes.size(), out.data(), out.data() + out.size());
    EXPECT_EQ(n, out.size());
    return out;
}

// Same two-pass shape as Decode for the other direction: count bytes, allocate, convert, compare
// the counts.
std::string Encode(const std::wstring& wide) {
    std::string out(WideToUtf8Count(wide.data(), wide.data() + wide.size()), '\0');
    const std::uint32_t n =
        WideToUtf8(wide.data(), wide.data() + wide.size(), out.data(), out.data() + out.size());
    EXPECT_EQ(n, out.size());
    return out;
}

// One test vector: the UTF-8 bytes and the code values they decode to, held as uint32_t so each
// test can widen them to wchar_t.
struct Vector {
    std::string bytes;
    std::vector<std::uint32_t> values;
};

// Sequences that decode to the values and encode back to the same bytes.
const Vector kVectors[] = {
    {"", {}},
    {std::string("\x00", 1), {0}},
    {"\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0x41, 0xE9, 0x20AC, 0x1F600}},
    {"\x7F", {0x7F}},
    {"\xC2\x80", {0x80}},
    {"\xDF\xBF", {0x7FF}},
    {"\xE0\xA0\x80", {0x800}},
    {"\xED\xA0\x80", {0xD800}},
    {"\xEF\xBB\xBF", {0xFEFF}},
    {"\xEF\xBF\xBF", {0xFFFF}},
    {"\xF0\x90\x80\x80", {0x10000}},
    {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
    {"\xF4\x90\x80\x80", {0x110000}},
    {"\xF7\xBF\xBF\xBF", {0x1FFFFF}},
    {"\xF8\x88\x80\x80\x80", {0x200000}},
    {"\xFB\xBF\xBF\xBF\xBF", {0x3FFFFFF}},
    {"\xFC\x84\x80\x80\x80\x80", {0x4000000}},
    {"\xFD\xBF\xBF\xBF\xBF\xBF", {0x7FFFFFFF}},
    {std::string("a\x00"
                 "b\xC3\xA9",
                 5),
     {'a', 0, 'b', 0xE9}},
};

TEST(Utf8, VectorsDecodeAndEncodeBack) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(Hex(v.bytes));
        std::wstring expected;
        for (std::uint32_t value : v.values) {
            // Vectors reach 0x7FFFFFFF, so this round trip relies on wchar_t holding at least 31
            // bits.
            expected += static_cast<wchar_t>(value);
        }
        EXPECT_EQ(Decode(v.bytes), expected);
        // Encoding must give back the very same bytes, so every vector is the shortest form of its
        // value.
        EXPECT_EQ(Encode(expected), v.bytes);
    }
}

// Malformed or cut-short input: both the decoder and the counter reject it.
const std::string kInvalid[] = {
    "\x80",                     // stray continuation byte
    "\xBF",                     // stray continuation byte
    "\xC0\x80",                 // overlong NUL
    "\xC1\xBF",                 // overlong two-byte lead
    "\xE0\x80\x80",             // overlong three-byte form
    "\xE0\x9F\xBF",             // overlong three-byte form
    "\xF0\x80\x80\x80",         // overlong four-byte form
    "\xF0\x8F\xBF\xBF",         // overlong four-byte form
    "\xF8\x87\xBF\xBF\xBF",     // overlong five-byte form
    "\xFC\x83\xBF\xBF\xBF\xBF", // overlong six-byte form
    "\xFE",                     // never a lead byte
    "\xFF",                     // never a lead byte
    "\xE2\x82",                 // cut short by the end
    "A\xF0\x9F\x98",            // cut short after a valid character
    "\xFD\xBF\xBF\xBF\xBF",     // six-byte form cut short
    "\xC3\x41",                 // continuation missing
    "\xC3\xC3\xA9",             // lead byte where a continuation belongs
    std::string("\xC3\x00", 2), // a NUL is not a continuation byte
    "\xE2\x82\xAC\xE2\x82\xFF", // invalid continuation after a valid character
};

TEST(Utf8, InvalidSequencesAreRejected) {
    for (const std::string& bytes : kInvalid) {
        SCOPED_TRACE(Hex(bytes));
        const char* begin = bytes.data();
        const char* end = begin + bytes.size();
        // The counter must reject whatever the converter rejects, so a buffer sized by the counter
        // is never used with input the converter would refuse.
        EXPECT_THROW(Utf8ToWideCount(begin, end), ex::InvalidSequence);
        // One wide character per byte is the most any input can need, so a throw here comes from
        // the bytes, not from a lack of room.
        std::vector<wchar_t> out(bytes.size());
        EXPECT_THROW(Utf8ToWide(begin, end, out.data(), out.data() + out.size()),
                     ex::InvalidSequence);
    }
}

TEST(Utf8, DecodingNeverReadsPastTheRange) {
    // The byte after the range would complete the sequence; the range alone is cut short.
    const char bytes[] = "\xE2\x82\xAC";
    wchar_t out[4];
    // The end pointer sits before the third byte, so E2 82 is an incomplete three-byte sequence
    // even though the array holds its completion.
    EXPECT_THROW(Utf8ToWide(bytes, bytes + 2, out, out + 4), ex::InvalidSequence);
    EXPECT_THROW(Utf8ToWideCount(bytes, bytes + 2), ex::InvalidSequence);
}

TEST(Utf8, ThrowSiteNamesTheModule) {
    const char bytes[] = "\x80";
    wchar_t out[1];
    try {
        Utf8ToWide(bytes, bytes + 1, out, out + 1);
        FAIL() << "no exception";
    } catch (const ex::InvalidSequence& e) {
        // The exception carries the source path and line of its throw site alongside the message.
        EXPECT_STREQ(e.File(), "qx/dsc/Utf8ToWide.cpp");
        EXPECT_GT(e.Line(), 0);
        EXPECT_STREQ(e.what(), "Invalid UTF8 encoding sequence");
    }
}

TEST(Utf8, UnencodableWideCharacterBecomesQuestionMark) {
    const std::wstring wide = {L'a', static_cast<wchar_t>(0x80000000u), static_cast<wchar_t>(-1),
                               L'b'};
    // Each value beyond the 31 bits the encoding holds counts as the single byte '?', so a, two
    // '?' and b give 4.
    EXPECT_EQ(WideToUtf8Count(wide.data(), wide.data() + wide.size()), 4u);
    EXPECT_EQ(Encode(wide), "a??b");
}

TEST(Utf8, DecodeBufferOverflow) {
    const std::string bytes = "a\xC3\xA9"
                              "c";
    // Room for two characters, with a sentinel in the third slot to catch any write past the end.
    wchar_t out[3] = {0, 0, L'#'};
    EXPECT_THROW(Utf8ToWide(bytes.data(), bytes.data() + bytes.size(), out, out + 2),
                 ex::BufferOverflow);
    // The characters that fit are kept before the throw: 'a' and the two-byte 0xE9 both land.
    EXPECT_EQ(out[0], L'a');
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], L'#') << "wrote past the target";
    // An exactly sized target is enough.
    EXPECT_EQ(Utf8ToWide(bytes.data(), bytes.data() + bytes.size(), out, out + 3), 3u);
}

TEST(Utf8, EncodeStopsBeforeACharacterThatDoesNotFit) {
    const std::wstring wide = L"a\u20AC";
    char out[4] = {0, 0, 0, '#'};
    // Two bytes of room: 'a' fits, the euro sign's three bytes do not.
    EXPECT_THROW(WideToUtf8(wide.data(), wide.data() + wide.size(), out, out + 2),
                 ex::BufferOverflow);
    EXPECT_EQ(out[0], 'a');
    // The euro sign's first byte would have gone here; zero shows the encoder checks a character's
    // full size before writing any of it.
    EXPECT_EQ(out[1], 0) << "a partial character was written";
    EXPECT_EQ(out[3], '#');
    // Four bytes is exactly one for 'a' plus three for the euro sign.
    EXPECT_EQ(WideToUtf8(wide.data(), wide.data() + wide.size(), out, out + 4), 4u);
    EXPECT_EQ(std::string(out, 4), "a\xE2\x82\xAC");
}

TEST(Utf8, InvalidArguments) {
    const char bytes[] = "abc";
    const wchar_t wide[] = L"abc";
    wchar_t wout[4];
    char out[4];
    // A null target, a target whose end precedes its start, and a reversed source each throw
    // InvalidArgument, in both directions and for both counters.
    EXPECT_THROW(Utf8ToWide(bytes, bytes + 3, nullptr, nullptr), ex::InvalidArgument);
    EXPECT_THROW(Utf8ToWide(bytes, bytes + 3, wout + 2, wout), ex::InvalidArgument);
    EXPECT_THROW(Utf8ToWide(bytes + 3, bytes, wout, wout + 4), ex::InvalidArgument);
    EXPECT_THROW(Utf8ToWideCount(bytes + 3, bytes), ex::InvalidArgument);
    EXPECT_THROW(WideToUtf8(wide, wide + 3, nullptr, nullptr), ex::InvalidArgument);
    EXPECT_THROW(WideToUtf8(wide, wide + 3, out + 2, out), ex::InvalidArgument);
    EXPECT_THROW(WideToUtf8(wide + 3, wide, out, out + 4), ex::InvalidArgument);
    EXPECT_THROW(WideToUtf8Count(wide + 3, wide), ex::InvalidArgument);
    // Checks that the encoder's InvalidArgument records its own module as the throw site.
    try {
        WideToUtf8(wide, wide + 3, nullptr, nullptr);
    } catch (const ex::InvalidArgument& e) {
        EXPECT_STREQ(e.File(), "qx/dsc/WideToUtf8.cpp");
    }
}

TEST(Utf8, NullSourceIsEmpty) {
    wchar_t wout[1];
    char out[1];
    // A null source range counts as empty: nothing is read or written and the result is zero.
    EXPECT_EQ(Utf8ToWide(nullptr, nullptr, wout, wout + 1), 0u);
    EXPECT_EQ(Utf8ToWideCount(nullptr, nullptr), 0u);
    EXPECT_EQ(WideToUtf8(nullptr, nullptr, out, out + 1), 0u);
    EXPECT_EQ(WideToUtf8Count(nullptr, nullptr), 0u);
    // An empty target is fine for empty input.
    EXPECT_EQ(Utf8ToWide(nullptr, nullptr, wout, wout), 0u);
    EXPECT_EQ(WideToUtf8(nullptr, nullptr, out, out), 0u);
}

// Wide -> UTF-8 -> wide over random values of every encoded length, with NULs mixed in.
TEST(Utf8, RandomWideRoundTrip) {
    std::mt19937 rng(20240108);
    std::uniform_int_distribution<int> bits(0, 31);
    std::uniform_int_distribution<int> length(0, 64);
    for (int round = 0; round < 2000; ++round) {
        std::wstring wide(static_cast<std::size_t>(length(rng)), L'\0');
        for (wchar_t& c : wide) {
            // Pick a bit width first so short and long encodings are equally likely.
            const int width = bits(rng);
            // Masking to width bits keeps every value within 31 bits, so all of them encode; width
            // 0 yields zero and mixes NULs in.
            const std::uint32_t value = width == 0 ? 0u : (rng() & ((1u << width) - 1u));
            c = static_cast<wchar_t>(value);
        }
        SCOPED_TRACE(round);
        const std::string encoded = Encode(wide);
        // The counter is checked on its own before Decode, which also compares it with the
        // converter.
        ASSERT_EQ(Utf8ToWideCount(encoded.data(), encoded.data() + encoded.size()), wide.size());
        ASSERT_EQ(Decode(encoded), wide);
    }
}

// Random valid UTF-8 (built from random values) decodes and re-encodes byte for byte.
TEST(Utf8, RandomUtf8RoundTrip) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> any(0, 0x7FFFFFFF);
    std::uniform_int_distribution<int> small(0, 3);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        // Zero to 31 characters per round.
        const int count = static_cast<int>(rng() % 32);
        for (int i = 0; i < count; ++i) {
            // Shifting right by 0, 8, 16 or 24 bits spreads values over every encoded length; each
            // is encoded alone, so the concatenated bytes are valid UTF-8 by construction.
            std::uint32_t value = any(rng) >> (small(rng) * 8);
            wchar_t c = static_cast<wchar_t>(value);
            bytes += Encode(std::wstring(1, c));
        }
        SCOPED_TRACE(Hex(bytes));
        ASSERT_EQ(Encode(Decode(bytes)), bytes);
    }
}

// Random bytes: the counter and the decoder agree on validity and length.
TEST(Utf8, RandomBytesCountAgreesWithDecode) {
    std::mt19937 rng(99);
    for (int round = 0; round < 5000; ++round) {
        // Zero to eleven random bytes per round, mostly invalid and sometimes valid.
        std::string bytes(rng() % 12, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(rng() & 0xFF);
        }
        SCOPED_TRACE(Hex(bytes));
        // A byte never decodes to more than one wide character, so bytes.size() is enough room;
        // the end passed below stops there.
        std::vector<wchar_t> out(bytes.size() + 1);
        bool countOk = true;
        std::size_t count = 0;
        try {
            count = Utf8ToWideCount(bytes.data(), bytes.data() + bytes.size());
        } catch (const ex::InvalidSequence&) {
            countOk = false;
        }
        // If decoding succeeds the counter must have succeeded with the same count, and
        // re-encoding must reproduce the input, which holds only if the decoder accepts nothing
        // but shortest forms.
        try {
            const std::uint32_t n = Utf8ToWide(bytes.data(), bytes.data() + bytes.size(),
                                               out.data(), out.data() + bytes.size());
            ASSERT_TRUE(countOk);
            ASSERT_EQ(n, count);
            ASSERT_EQ(Encode(std::wstring(out.data(), n)), bytes);
        } catch (const ex::InvalidSequence&) {
            // A decode failure must match a counter failure; overflow cannot occur because the
            // target is large enough.
            ASSERT_FALSE(countOk);
        }
    }
}

TEST(Utf8, StringForms) {
    using qx::dsc::NString;
    using qx::dsc::WString;
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(Hex(v.bytes));
        // The length is passed explicitly so vectors with embedded NULs keep them.
        const NString bytes(v.bytes.data(), static_cast<std::uint32_t>(v.bytes.size()));
        const WString wide = Utf8ToWide(bytes);
        ASSERT_EQ(wide.Size(), v.values.size());
        // The allocating forms size the string from the count, so capacity equals size, and they
        // still store a terminating NUL at End().
        EXPECT_EQ(wide.Capacity(), wide.Size()) << "not allocated exactly";
        EXPECT_EQ(*wide.End(), L'\0');
        for (std::size_t i = 0; i < v.values.size(); ++i) {
            EXPECT_EQ(static_cast<std::uint32_t>(*wide.At(static_cast<std::uint32_t>(i))),
                      v.values[i]);
        }
        const NString back = WideToUtf8(wide);
        EXPECT_EQ(std::string(back.Data(), back.Size()), v.bytes);
        EXPECT_EQ(back.Capacity(), back.Size()) << "not allocated exactly";
        EXPECT_EQ(*back.End(), '\0');
    }
}

TEST(Utf8, StringFormsFailWithoutAPartialResult) {
    using qx::dsc::NString;
    using qx::dsc::WString;
    for (const std::string& bytes : kInvalid) {
        SCOPED_TRACE(Hex(bytes));
        // The allocating form throws for bad input instead of returning what it decoded before the
        // bad byte.
        EXPECT_THROW(Utf8ToWide(NString(bytes.data(), static_cast<std::uint32_t>(bytes.size()))),
                     ex::InvalidSequence);
    }
    // WString reads this array up to its terminating zero, so it holds two characters and the
    // out-of-range one becomes '?'.
    const wchar_t unencodable[] = {L'x', static_cast<wchar_t>(0x80000000u), 0};
    const NString encoded = WideToUtf8(WString(unencodable));
    EXPECT_EQ(std::string(encoded.Data(), encoded.Size()), "x?");
}

} // namespace
