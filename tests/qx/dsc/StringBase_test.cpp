/*
 * Exercises WString and NString against std::wstring and std::string models. After every operation
 * a string must hold a non-null, NUL-terminated block with Capacity at least Size, even when empty
 * or moved from. The tests pin the capacity rules: exact on construction, copy and concatenation;
 * growth on append (3 grows to 8, then 8 to 18); exact reallocation on assign only when the block
 * is too small or more than twice too large. They also cover appends and assigns whose source lies
 * inside the string, size checks that throw before any allocation, searching, case-insensitive
 * comparison and locale conversion.
 */
#include "qx/dsc/StringBase.h"

#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using qx::dsc::NString;
using qx::dsc::WString;
namespace ex = qx::dsc::exception;

// WString's npos; the narrow Find and FindLastOf results are compared against it too, as "not
// found" or "to the end".
constexpr std::uint32_t npos = WString::npos;

// Exact contents, for assertions that must not go through the case-insensitive equality.
std::wstring Std(const WString& s) {
    // Built from Data and Size, so embedded NULs are kept and std::wstring's exact comparison
    // applies.
    return std::wstring(s.Data(), s.Size());
}

std::string Std(const NString& s) {
    return std::string(s.Data(), s.Size());
}

// The invariant every string must keep. ASSERT_NE returns only from this helper, so on a null
// block the remaining checks are skipped rather than dereferencing it.
template <typename String> void ExpectTerminated(const String& s) {
    ASSERT_NE(s.Data(), nullptr);
    EXPECT_EQ(s.End(), s.Data() + s.Size());
    EXPECT_EQ(*s.End(), 0);
    EXPECT_GE(s.Capacity(), s.Size());
}

// The module a throw was stamped with.
template <typename Call> std::string OutOfRangeModule(Call&& call) {
    try {
        call();
    } catch (const ex::OutOfRange& e) {
        EXPECT_GT(e.Line(), 0);
        return e.File() == nullptr ? "(none)" : e.File();
    }
    return "(no throw)";
}

// Switches LC_CTYPE for one test and restores it.
class CtypeLocale {
public:
    // setlocale with nullptr only queries, and its result is copied into saved_ because a later
    // setlocale call may overwrite that buffer. If name is unavailable, setlocale returns null and
    // leaves the locale as it was, and ok() reports false.
    explicit CtypeLocale(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// An empty string has capacity 0 yet a readable terminator at Data(). A null pointer reads as
// empty, and with an explicit count of 5 the null pointer is still not read.
TEST(StringBaseTest, EmptyStringOwnsATerminatedBlock) {
    const WString w;
    const NString n;
    EXPECT_EQ(w.Size(), 0u);
    EXPECT_TRUE(w.IsEmpty());
    EXPECT_EQ(w.Capacity(), 0u);
    ExpectTerminated(w);
    EXPECT_TRUE(n.IsEmpty());
    ExpectTerminated(n);

    const wchar_t* nullText = nullptr;
    const WString fromNull(nullText);
    EXPECT_TRUE(fromNull.IsEmpty());
    ExpectTerminated(fromNull);
    const NString fromNullCount(static_cast<const char*>(nullptr), 5);
    EXPECT_TRUE(fromNullCount.IsEmpty());
}

// The terminated form stops at the embedded NUL, the counted form keeps all five characters, and
// the pointer-pair form takes the half-open range [text+3, text+5). Every constructor here
// allocates exactly Size characters.
TEST(StringBaseTest, ConstructionForms) {
    const wchar_t text[] = L"ab\0cd";
    EXPECT_EQ(Std(WString(text)), L"ab");
    EXPECT_EQ(Std(WString(text, 5)), std::wstring(text, 5)); // NULs kept
    EXPECT_EQ(Std(WString(text + 3, text + 5)), L"cd");
    EXPECT_EQ(Std(WString(3, L'z')), L"zzz");
    EXPECT_EQ(Std(NString(4, 'q')), "qqqq");
    EXPECT_EQ(Std(NString("x\0y", 3)), std::string("x\0y", 3));
    for (const WString& s : {WString(text, 5), WString(3, L'z'), WString(L"abc")}) {
        ExpectTerminated(s);
        EXPECT_EQ(s.Capacity(), s.Size());
    }
}

// Appending 5 characters to a capacity-3 string leaves spare capacity. The copy is still sized to
// exactly its 8 characters and has its own block, so reassigning the source does not touch it.
TEST(StringBaseTest, CopyHasExactCapacityAndOwnBlock) {
    WString source(L"abc");
    source.Append(L"defgh"); // doubled capacity
    ASSERT_GT(source.Capacity(), source.Size());
    const WString copy(source);
    EXPECT_EQ(Std(copy), L"abcdefgh");
    EXPECT_EQ(copy.Capacity(), copy.Size());
    EXPECT_NE(copy.Data(), source.Data());
    source.Assign(L"zz");
    EXPECT_EQ(Std(copy), L"abcdefgh");
}

// The sum is allocated once at the combined length, so 5 + 3 gives capacity 8; adding an empty
// WString leaves the text unchanged.
TEST(StringBaseTest, ConcatenationHasExactLength) {
    const WString a(L"/var/"), b(L"lib");
    const WString c = a + b;
    EXPECT_EQ(Std(c), L"/var/lib");
    EXPECT_EQ(c.Capacity(), 8u);
    EXPECT_EQ(Std(a + L"x" + WString()), L"/var/x");
    EXPECT_EQ(Std(NString("ab") + NString("cd")), "abcd");
}

// A move hands over the block itself, keeping the same Data pointer, and leaves the source empty,
// terminated and usable for further appends. Move assignment does the same, and moving a string
// into itself keeps its text.
TEST(StringBaseTest, MoveLeavesAValidEmptyString) {
    WString source(L"moved text");
    const wchar_t* block = source.Data();
    WString target(std::move(source));
    EXPECT_EQ(target.Data(), block);
    EXPECT_EQ(Std(target), L"moved text");
    EXPECT_TRUE(source.IsEmpty()); // NOLINT(bugprone-use-after-move)
    ExpectTerminated(source);
    source.Append(L"reused");
    EXPECT_EQ(Std(source), L"reused");

    NString a("first"), b("second one");
    a = std::move(b);
    EXPECT_EQ(Std(a), "second one");
    EXPECT_TRUE(b.IsEmpty()); // NOLINT(bugprone-use-after-move)
    ExpectTerminated(b);
    b.Append("again");
    EXPECT_EQ(Std(b), "again");

    NString& self = a;
    a = std::move(self);
    EXPECT_EQ(Std(a), "second one");
}

// Copy assignment gives the target its own block, and self-assignment through a reference keeps
// the text.
TEST(StringBaseTest, CopyAssignment) {
    NString a("short"), b("a much longer text");
    a = b;
    EXPECT_EQ(Std(a), "a much longer text");
    EXPECT_NE(a.Data(), b.Data());
    const NString& same = a;
    a = same;
    EXPECT_EQ(Std(a), "a much longer text");
}

// Assign reallocates to exactly the new length when the capacity is too small or more than twice
// that length; otherwise it keeps the block. From capacity 10, assigning 3 or 4 shrinks (10 > 6,
// 10 > 8), 5 and 10 keep it, 11 grows to exactly 11, and 0 shrinks to 0.
TEST(StringBaseTest, AssignResizesOnlyWhenTooSmallOrTwiceTooLarge) {
    struct Case {
        std::uint32_t capacity;
        std::uint32_t assigned;
        std::uint32_t expectedCapacity;
    };
    const Case cases[] = {
        {10, 3, 3}, {10, 5, 10}, {10, 4, 4}, {10, 10, 10}, {10, 11, 11}, {10, 0, 0}, {0, 0, 0},
    };
    const std::wstring source(20, L'k');
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " <- " << c.assigned);
        // The fill constructor gives a capacity of exactly c.capacity, as ConstructionForms
        // checks.
        WString s(c.capacity, L'x');
        s.Assign(source.data(), c.assigned);
        EXPECT_EQ(s.Capacity(), c.expectedCapacity);
        EXPECT_EQ(Std(s), source.substr(0, c.assigned));
        ExpectTerminated(s);
    }
}

TEST(StringBaseTest, AssignCStringAndNull) {
    NString s("abc");
    s.Assign("xy");
    EXPECT_EQ(Std(s), "xy");
    s.Assign(static_cast<const char*>(nullptr));
    EXPECT_TRUE(s.IsEmpty());
    ExpectTerminated(s);
}

TEST(StringBaseTest, AssignFromInsideItself) {
    // Shrinking reallocation must not read the source after the block has moved.
    WString s(L"0123456789abcdefghij");
    // Twenty characters take 4 of their own: 20 > 2 * 4, so the block is replaced, and the source
    // must be copied out of the old block before it is freed.
    s.Assign(s.At(12), 4);
    EXPECT_EQ(Std(s), L"cdef");
    EXPECT_EQ(s.Capacity(), 4u);

    WString t(L"0123456789");
    // 10 > 2 * 6 is false, so the block stays, and characters 2 to 7 are copied over 0 to 5 in
    // place.
    t.Assign(t.At(2), 6);
    EXPECT_EQ(Std(t), L"234567");

    WString u(L"keep");
    const wchar_t* block = u.Data();
    // Assigning the string its own full text keeps the same block.
    u.Assign(u.Data(), u.Size());
    EXPECT_EQ(u.Data(), block);
    EXPECT_EQ(Std(u), L"keep");
    u.Assign(u.Data(), 2); // truncates rather than being ignored
    EXPECT_EQ(Std(u), L"ke");
}

// A source pointer inside the string is accepted only if its range ends at or before Size; spare
// capacity does not count. At(6) with 3 and At(1) with 8 both reach index 9 of 8 and throw,
// leaving the text unchanged, while At(6) with 2 ends exactly at Size and is appended.
TEST(StringBaseTest, ASourceReachingPastItsOwnContentsIsRefused) {
    WString s(L"abcdef");
    s.Append(L"gh"); // capacity now beyond the length
    ASSERT_GT(s.Capacity(), s.Size());
    EXPECT_THROW(s.Append(s.At(6), 3), ex::OutOfRange);
    EXPECT_THROW(s.Assign(s.At(1), 8), ex::OutOfRange);
    EXPECT_THROW(s.Assign(s.Data(), s.Size() + 1), ex::OutOfRange);
    EXPECT_EQ(Std(s), L"abcdefgh");
    s.Append(s.At(6), 2);
    EXPECT_EQ(Std(s), L"abcdefghgh");
}

// The steps fit growth to twice the needed length: 3 + 1 needs 4 and gets 8, which then holds 8
// exactly, and needing 9 gives 18.
TEST(StringBaseTest, AppendDoublesThenGrowsAmortised) {
    NString s("abc");
    ASSERT_EQ(s.Capacity(), 3u);
    s.Append(1, 'd');
    EXPECT_EQ(s.Capacity(), 8u);
    s.Append("efgh"); // fits: length 8
    EXPECT_EQ(s.Capacity(), 8u);
    s.Append(1, 'i');
    EXPECT_EQ(s.Capacity(), 18u);
    EXPECT_EQ(Std(s), "abcdefghi");

    WString w;
    std::wstring expected;
    std::uint32_t growths = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t before = w.Capacity();
        w.Append(1, static_cast<wchar_t>(L'a' + i % 26));
        expected += static_cast<wchar_t>(L'a' + i % 26);
        growths += w.Capacity() != before;
    }
    EXPECT_EQ(Std(w), expected);
    // At that rate, 1000 single appends from capacity 0 grow nine times (2, 6, 14, ... 1022); the
    // bound allows up to 11.
    EXPECT_LE(growths, 11u);
    ExpectTerminated(w);
}

// Append(other, position, count) takes at most the characters left after position, so (8, 100)
// takes "89". A position at or past the end appends nothing instead of throwing, unlike SubString
// below.
TEST(StringBaseTest, AppendForms) {
    const WString other(L"0123456789");
    struct Case {
        std::uint32_t position;
        std::uint32_t count;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {0, npos, L"0123456789"}, {3, npos, L"3456789"}, {3, 2, L"34"}, {8, 100, L"89"},
        {10, npos, L""},          {11, 1, L""},          {0, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << "," << c.count);
        WString s(L">");
        s.Append(other, c.position, c.count);
        EXPECT_EQ(Std(s), std::wstring(L">") + c.expected);
    }

    NString n("a");
    // A null pointer appends nothing, with or without a count; the counted form keeps the embedded
    // NUL.
    n.Append(static_cast<const char*>(nullptr));
    n.Append(static_cast<const char*>(nullptr), 3);
    n.Append("b\0c", 3);
    n.Append("de");
    n.Append(2, 'f');
    EXPECT_EQ(Std(n), std::string("ab\0cdeff", 8));
}

TEST(StringBaseTest, AppendFromItselfSurvivesReallocation) {
    WString s(L"abc"); // capacity == length: every append below reallocates
    // The source is the very block being replaced, so it must be read before that block is
    // released.
    s.Append(s);
    EXPECT_EQ(Std(s), L"abcabc");

    WString t(L"xyz");
    t.Append(t.Data(), t.Size());
    EXPECT_EQ(Std(t), L"xyzxyz");

    WString u(L"0123");
    u.Append(u.At(1), 2);
    EXPECT_EQ(Std(u), L"012312");

    NString n("hey");
    // Append(n, 1) appends from position 1 to the end, giving "hey" + "ey"; the terminated form
    // that follows reads up to the current terminator.
    n.Append(n, 1);
    EXPECT_EQ(Std(n), "heyey");
    n.Append(n.Data());
    EXPECT_EQ(Std(n), "heyeyheyey");
}

// Applies 5000 random edits to a WString and the same edits to a std::wstring, comparing exact
// contents and the terminator invariant after each. The fixed seed makes a failure repeat, and
// SCOPED_TRACE names its step. Each piece holds up to 6 characters, and each character is a NUL
// with probability 1/4.
TEST(StringBaseTest, RandomEditsMatchAStandardStringModel) {
    std::mt19937 random(20261212);
    // Uniform over 0..bound inclusive, so pick(6) chooses among all seven cases, 0 to 6.
    auto pick = [&](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound)(random);
    };
    WString s;
    std::wstring model;
    for (int step = 0; step < 5000; ++step) {
        SCOPED_TRACE(step);
        std::wstring piece(pick(6), L'\0');
        for (wchar_t& c : piece) {
            c = static_cast<wchar_t>(pick(3) == 0 ? 0 : L'a' + pick(25)); // NULs included
        }
        const std::uint32_t size = s.Size();
        switch (pick(6)) {
        case 0:
            s.Append(piece.data(), static_cast<std::uint32_t>(piece.size()));
            model += piece;
            break;
        case 1: {
            const std::uint32_t position = pick(size + 1);
            // npos one time in four; otherwise a count up to size, which may exceed what is left
            // after position, so both sides clamp it.
            const std::uint32_t count = pick(3) == 0 ? npos : pick(size);
            // The copy taken before the self-append must still equal the old text, which is the
            // first size characters of the updated model.
            const WString copy(s);
            s.Append(s, position, count); // from itself
            model += model.substr(std::min<std::size_t>(position, model.size()),
                                  count == npos ? std::wstring::npos : count);
            EXPECT_EQ(Std(copy), model.substr(0, size));
            break;
        }
        case 2: {
            const std::uint32_t position = pick(size);
            const std::uint32_t count = pick(size - position);
            s.Append(s.At(position), count);
            model += model.substr(position, count);
            break;
        }
        case 3:
            s.Assign(piece.data(), static_cast<std::uint32_t>(piece.size()));
            model = piece;
            // Assign's capacity bound: never more than twice the new length, so an empty result
            // must have capacity 0.
            EXPECT_LE(s.Capacity(), 2 * s.Size());
            break;
        case 4: {
            const std::uint32_t position = pick(size);
            const std::uint32_t count = pick(size - position);
            s.Assign(s.At(position), count);
            model = model.substr(position, count);
            break;
        }
        case 5: {
            const std::uint32_t position = pick(size);
            const std::uint32_t count = pick(size);
            // position is at most size and count may run past the end, which SubString clamps as
            // std::wstring::substr does.
            s = s.SubString(position, count);
            model = model.substr(position, count);
            break;
        }
        case 6:
            s.Append(pick(4), L'#');
            // The model grows by whatever count Append added, read from the string's new size.
            model.resize(s.Size(), L'#');
            break;
        }
        ASSERT_EQ(Std(s), model);
        ExpectTerminated(s);
        // Resetting past 4000 characters keeps the text, and each step's copies, bounded.
        if (s.Size() > 4000) {
            s = WString();
            model.clear();
        }
    }
}

// Each byte becomes two uppercase hex digits, with a leading zero below 0x10, in both widths.
TEST(StringBaseTest, AppendHexByte) {
    const std::pair<std::uint8_t, const char*> cases[] = {{0xAB, "AB"}, {0x05, "05"}, {0x0A, "0A"},
                                                          {0x00, "00"}, {0xFF, "FF"}, {0x9C, "9C"}};
    for (const auto& [byte, text] : cases) {
        SCOPED_TRACE(text);
        NString n("#");
        n.AppendHexByte(byte);
        EXPECT_EQ(Std(n), std::string("#") + text);
        WString w;
        w.AppendHexByte(byte);
        EXPECT_EQ(Std(w), std::wstring(text, text + 2));
    }
}

TEST(StringBaseTest, SizeLimitsRaiseOutOfRangeBeforeTouchingMemory) {
    // 0x3FFFFFFF wide characters need 0x100000000 bytes with the terminator.
    EXPECT_EQ(OutOfRangeModule([] { WString(0x3FFFFFFFu, L'a'); }), "qx/dsc/SafeInteger.cpp");
    // 0xFFFFFFFF bytes leave no room for the terminator.
    EXPECT_EQ(OutOfRangeModule([] { NString(0xFFFFFFFFu, 'a'); }), "qx/dsc/SafeInteger.cpp");

    // 3 + 0x3FFFFFFC is 0x3FFFFFFF characters, the same size as the first case; 3 + 0xFFFFFFFE
    // overflows the 32-bit count itself. Both throw before reallocating, so text and capacity stay
    // as they were.
    WString w(L"abc");
    EXPECT_EQ(OutOfRangeModule([&] { w.Append(0x3FFFFFFCu, L'a'); }), "qx/dsc/SafeInteger.cpp");
    EXPECT_EQ(OutOfRangeModule([&] { w.Append(0xFFFFFFFEu, L'a'); }), "qx/dsc/SafeInteger.cpp");
    EXPECT_EQ(Std(w), L"abc");
    EXPECT_EQ(w.Capacity(), 3u);
    // This count also fails in SafeInteger.cpp, and the text is left unchanged.
    EXPECT_EQ(OutOfRangeModule([&] { w.Assign(w.Data() + 1, 0x3FFFFFFFu); }),
              "qx/dsc/SafeInteger.cpp");
    EXPECT_EQ(Std(w), L"abc");

    // A reversed range is a negative count.
    const wchar_t text[] = L"abc";
    // text + 2 to text gives a count of -2, which NumericCast refuses.
    EXPECT_EQ(OutOfRangeModule([&] { WString(text + 2, text); }), "qx/dsc/NumericCast.cpp");
}

// The count is clamped to the characters left. Position 6 equals Size and gives an empty string,
// while 7 throws, and 0xFFFFFFF0 + 0x20 passes 32 bits and throws.
TEST(StringBaseTest, SubString) {
    const WString s(L"abcdef");
    struct Case {
        std::uint32_t position;
        std::uint32_t count;
        const wchar_t* expected;
    };
    const Case cases[] = {{2, npos, L"cdef"}, {2, 100, L"cdef"}, {0, 3, L"abc"},
                          {6, npos, L""},     {6, 0, L""},       {5, 1, L"f"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << "," << c.count);
        const WString sub = s.SubString(c.position, c.count);
        EXPECT_EQ(Std(sub), c.expected);
        ExpectTerminated(sub);
    }
    EXPECT_THROW(s.SubString(7), ex::OutOfRange);
    EXPECT_THROW(s.SubString(0xFFFFFFF0u, 0x20), ex::OutOfRange);
}

TEST(StringBaseTest, SubStringWithNposCountReachesTheEnd) {
    const NString s("abcdef");
    EXPECT_EQ(Std(s.SubString(1, NString::npos)), "bcdef");
    EXPECT_EQ(Std(s.SubString(1, 0xFFFFFFFEu)), "bcdef"); // 1 + count still fits
    // 2 + 0xFFFFFFFE is 0x100000000, past 32 bits, so this throws even though npos from the same
    // position would clamp.
    EXPECT_THROW(s.SubString(2, 0xFFFFFFFEu), ex::OutOfRange);
}

// Searches start at position, inclusive. An empty needle is found at a position inside the text (3
// gives 3) but not at the end (8 gives npos), and any start at or past the end gives npos. The
// one-character form must agree with the string form.
TEST(StringBaseTest, FindCharacterAndSubstring) {
    const NString s("a/b/c//d");
    struct Case {
        const char* what;
        std::uint32_t position;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"/", 0, 1},    {"/", 2, 3},       {"//", 0, 5},   {"c//d", 0, 4}, {"c//d", 5, npos},
        {"", 3, 3},     {"", 8, npos},     {"x", 0, npos}, {"d", 7, 7},    {"a/b/c//d/", 0, npos},
        {"/", 8, npos}, {"/", npos, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.what << "' from " << c.position);
        EXPECT_EQ(s.Find(NString(c.what), c.position), c.expected);
        if (std::strlen(c.what) == 1) {
            EXPECT_EQ(s.Find(c.what[0], c.position), c.expected);
        }
    }
    const WString w(L"hello");
    // A start past the end gives npos, not an exception.
    EXPECT_EQ(w.Find(L'x', 10), npos);
    EXPECT_EQ(w.Find(L'l'), 2u);
    EXPECT_EQ(w.Find(L'l', 3), 3u);
    EXPECT_EQ(w.Find(L'h', 5), npos);
}

// FindLastOf searches backwards from position, inclusive, and clamps a position past the end. In
// "/usr/lib/x.so" the slashes are at 0, 4 and 8, so from 7 it finds 4, and "./" finds the dot at
// 10. From 0 only index 0 is looked at, so "u" gives npos. The C-string form, the NString form and
// ReverseFind must agree.
TEST(StringBaseTest, FindLastOfAndReverseFind) {
    const NString s("/usr/lib/x.so");
    struct Case {
        const char* set;
        std::uint32_t position;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"/", npos, 8},    {"/", 8, 8},      {"/", 7, 4},    {"/", 0, 0},    {"./", npos, 10},
        {"z", npos, npos}, {"", npos, npos}, {"o", 100, 12}, {"u", 0, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.set << "' from " << c.position);
        EXPECT_EQ(s.FindLastOf(c.set, c.position), c.expected);
        EXPECT_EQ(s.FindLastOf(NString(c.set), c.position), c.expected);
        if (std::strlen(c.set) == 1) {
            EXPECT_EQ(s.ReverseFind(c.set[0], c.position), c.expected);
        }
    }
    // An empty string, a null set or no match gives npos, and ReverseFind finds an embedded NUL at
    // index 1.
    EXPECT_EQ(NString().FindLastOf("/"), npos);
    EXPECT_EQ(NString().ReverseFind('/'), npos);
    EXPECT_EQ(s.FindLastOf(static_cast<const char*>(nullptr)), npos);
    EXPECT_EQ(NString("a\0b", 3).ReverseFind('\0'), 1u);
}

// Compare folds case and gives -1 or 1 at the first differing character, or the length difference
// when one string is a prefix of the other ("abc" vs "abcde" gives -2). The fold is to upper case:
// "[" lies above 'A' but below 'a', and it compares greater than "a".
TEST(StringBaseTest, WideComparisonIgnoresCase) {
    CtypeLocale c("C");
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        std::int32_t expected;
    };
    const Case cases[] = {
        {L"Path", L"PATH", 0}, {L"abc", L"ABD", -1}, {L"ABD", L"abc", 1}, {L"abc", L"abcde", -2},
        {L"abcde", L"abc", 2}, {L"", L"", 0},        {L"", L"a", -1},     {L"[", L"a", 1},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&t - cases));
        const WString a(t.a), b(t.b);
        EXPECT_EQ(a.Compare(b), t.expected);
        EXPECT_EQ(a == b, t.expected == 0);
        EXPECT_EQ(a != b, t.expected != 0);
        EXPECT_EQ(a < b, t.expected < 0);
        EXPECT_EQ(a == t.b, t.expected == 0);
        EXPECT_EQ(a != t.b, t.expected != 0);
        // Against a C string the walk ends at the NUL, so only the sign is kept.
        const std::int32_t sign = (t.expected > 0) - (t.expected < 0);
        EXPECT_EQ(a.Compare(t.b), sign);
    }
    // CompareExact does not fold, so "B" is below "a", and a prefix still gives the length
    // difference. A null C string compares as empty.
    EXPECT_NE(WString(L"Path").CompareExact(WString(L"PATH")), 0);
    EXPECT_EQ(WString(L"Path").CompareExact(WString(L"Path")), 0);
    EXPECT_EQ(WString(L"abc").CompareExact(WString(L"abcde")), -2);
    EXPECT_EQ(WString(L"B").CompareExact(WString(L"a")), -1);
    EXPECT_EQ(WString(L"x").Compare(static_cast<const wchar_t*>(nullptr)), 1);
    EXPECT_EQ(WString().Compare(static_cast<const wchar_t*>(nullptr)), 0);
    // Characters beyond the first plane compare by code point.
    EXPECT_LT(WString(L"a").Compare(WString(1, static_cast<wchar_t>(0x10FFFF))), 0);
}

// Narrow Compare returns the difference of the first differing bytes after upper-casing, so "a" vs
// "c" gives 'A' - 'C' = -2, or the length difference for a prefix. Bytes above 0x7F count as
// signed char, so they are negative and sort below ASCII.
TEST(StringBaseTest, NarrowComparisonIsTheDifferenceOfUpperCaseBytes) {
    CtypeLocale c("C");
    struct Case {
        const char* a;
        const char* b;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"a", "c", 'A' - 'C'},
        {"abc", "abcde", -2},
        {"abcde", "abc", 2},
        {"\xE9", "a", static_cast<signed char>('\xE9') - 'A'},
        {"a", "\xE9", 'A' - static_cast<signed char>('\xE9')},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.a << " vs " << t.b);
        EXPECT_EQ(NString(t.a).Compare(NString(t.b)), t.expected);
    }
    EXPECT_TRUE(NString("Name") == "nAME");
    EXPECT_TRUE(NString("a") < NString("B"));
    // An embedded NUL only matters to the length when comparing strings.
    EXPECT_EQ(NString("a\0b", 3).Compare(NString("a\0b", 3)), 0);
    EXPECT_EQ(NString("a\0b", 3).Compare(NString("a\0c", 3)), 'B' - 'C');
}

// In the C locale each byte outside ASCII becomes its own '?', so 4 bytes give 4 characters and
// capacity 4.
TEST(StringBaseTest, LocaleConversionInTheCLocale) {
    CtypeLocale c("C");
    ASSERT_TRUE(c.ok());
    const char bytes[] = "ab\xC3\xA9";
    const WString w(bytes);
    EXPECT_EQ(Std(w), L"ab??");
    EXPECT_EQ(w.Capacity(), 4u);
    ExpectTerminated(w);

    const WString e(1, static_cast<wchar_t>(0xE9));
    EXPECT_EQ(Std(NString(e)), "?");
    const WString ascii(L"/var/lib/x y");
    const NString narrow(ascii);
    EXPECT_EQ(Std(narrow), "/var/lib/x y");
    // 12 characters reserve 48 bytes, although only 12 are used.
    EXPECT_EQ(narrow.Capacity(), 4 * ascii.Size()); // sized for the worst case
    ExpectTerminated(narrow);
    EXPECT_EQ(Std(WString(narrow)), L"/var/lib/x y");
    EXPECT_EQ(Std(NString(L"wide text")), "wide text");
}

TEST(StringBaseTest, LocaleConversionInAUtf8Locale) {
    // Skipped where the C.UTF-8 locale is not available.
    CtypeLocale c("C.UTF-8");
    if (!c.ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    const char bytes[] = "\xC3\xA9t\xC3\xA9";
    // Five bytes decode to three characters, while the capacity stays at one character per input
    // byte.
    const WString w(bytes, bytes + 5);
    EXPECT_EQ(Std(w), std::wstring({wchar_t(0xE9), L't', wchar_t(0xE9)}));
    EXPECT_EQ(w.Capacity(), 5u); // one character per byte reserved, fewer used
    ExpectTerminated(w);
    EXPECT_EQ(Std(NString(w)), std::string(bytes, 5));
    // The literal is split so that B is not read as part of the hex escape. The invalid byte
    // becomes '?' and conversion continues with B.
    EXPECT_EQ(Std(WString("A\xFF"
                          "B")),
              L"A?B");
    // Embedded NULs cross in both directions.
    const char withNul[] = {'a', '\0', 'b'};
    const WString wn(withNul, withNul + 3);
    EXPECT_EQ(Std(wn), std::wstring(L"a\0b", 3));
    EXPECT_EQ(Std(NString(wn)), std::string(withNul, 3));
}

// Round-trips random code points through a UTF-8 narrow string at lengths 0 to 39; each character
// takes at most 4 bytes, which the size check confirms.
TEST(StringBaseTest, RandomTextRoundTripsThroughAUtf8Locale) {
    CtypeLocale c("C.UTF-8");
    if (!c.ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> codePoint(0, 0x10FFFF);
    for (int round = 0; round < 200; ++round) {
        std::wstring text(round % 40, L'\0');
        for (wchar_t& ch : text) {
            std::uint32_t v = codePoint(random);
            if (v >= 0xD800 && v <= 0xDFFF) {
                v = 0; // surrogates are not characters; NULs must survive too
            }
            ch = static_cast<wchar_t>(v);
        }
        SCOPED_TRACE(round);
        const WString wide(text.data(), static_cast<std::uint32_t>(text.size()));
        const NString narrow(wide);
        EXPECT_LE(narrow.Size(), 4 * wide.Size());
        EXPECT_EQ(Std(WString(narrow)), text);
    }
}

// Null pointers, empty strings and an empty pointer range all convert to an empty string.
TEST(StringBaseTest, ConversionOfEmptyInputs) {
    EXPECT_TRUE(WString(static_cast<const char*>(nullptr)).IsEmpty());
    EXPECT_TRUE(WString(NString()).IsEmpty());
    EXPECT_TRUE(NString(WString()).IsEmpty());
    EXPECT_TRUE(NString(static_cast<const wchar_t*>(nullptr)).IsEmpty());
    const char* none = nullptr;
    EXPECT_TRUE(WString(none, none).IsEmpty());
    ExpectTerminated(WString(""));
}

// Narrow text assigned to a WString is converted through the current locale. In C the lone byte
// above ASCII becomes '?', a zero count empties the string, and a null pointer does too.
TEST(StringBaseTest, WideAssignFromNarrowReplacesTheBlock) {
    CtypeLocale c("C");
    WString w(L"old contents");
    w.Assign("new", 3);
    EXPECT_EQ(Std(w), L"new");
    w.Assign("x\xC3y");
    EXPECT_EQ(Std(w), L"x?y");
    w.Assign("ignored", 0);
    EXPECT_TRUE(w.IsEmpty());
    ExpectTerminated(w);
    w.Assign(static_cast<const char*>(nullptr));
    EXPECT_TRUE(w.IsEmpty());
    ExpectTerminated(w);
}

} // namespace
