/*
 * Tests for the errdata functions that write and read a JSON object held in a fixed-size buffer.
 * The buffer holds the text, then NUL bytes over the free room, then a 'J' marker in the last
 * byte. Each add or open call takes the position of the closing brace and checks the room needed,
 * counting escapes and any comma. It returns the new closing brace, or null with the buffer left
 * untouched. Optional grow callbacks let the caller enlarge the buffer and retry, and the reader
 * finds top-level members, converts numbers and strings, unescapes, and finds where a value ends.
 */
#include "qxhtl/err/errdata.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A buffer of `size` bytes laid out around `text`, with the writer's position at its last byte.
struct Buffer {
    // Bytes are first filled with 'x' so tests can see which ones errdata_init rewrote. end is
    // null when the text does not fit.
    explicit Buffer(std::size_t size, const char* text = "{}") : bytes(size, 'x') {
        end = errdata_init(bytes.data(), bytes.size(), text);
    }
    const char* text() const { return bytes.data(); }
    std::vector<char> bytes;
    char* end = nullptr;
};

// Reads a member as a caller would: find it, get its raw string, then unescape into a string sized
// to the raw length plus a NUL, trimmed at the first NUL.
std::string valueOf(const char* text, const char* key) {
    const char* value = errdata_findMember(text, key);
    if (value == nullptr) {
        return "<absent>";
    }
    std::size_t length = 0;
    const char* raw = errdata_getString(value, nullptr, &length);
    if (raw == nullptr) {
        return "<not a string>";
    }
    std::string out(length + 1, '\0');
    EXPECT_TRUE(errdata_unescape(raw, length, out.data()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// With 8 bytes and {}, the layout is the text, five NUL bytes and the marker. The returned end
// points at the closing brace.
TEST(ErrdataInit, LaysOutTextNulFreeRoomAndMarker) {
    Buffer b(8, "{}");
    ASSERT_EQ(b.end, b.bytes.data() + 1);
    EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), std::string("{}\0\0\0\0\0J", 8));
}

// {} needs its two characters, a NUL and the marker, so 3 bytes are refused and 4 accepted.
TEST(ErrdataInit, RefusesTextThatLeavesNoRoomForMarker) {
    std::vector<char> bytes(4, 'x');
    EXPECT_EQ(errdata_init(bytes.data(), 3, "{}"), nullptr);
    EXPECT_EQ(bytes[0], 'x'); // untouched on failure
    EXPECT_NE(errdata_init(bytes.data(), 4, "{}"), nullptr);
}

// A null text keeps what the buffer already holds, clears the bytes after it and writes the
// marker.
TEST(ErrdataInit, KeepsPresentTextWhenNoneGiven) {
    std::vector<char> bytes = {'{', '"', 'a', '"', ':', '1', '}', '\0', 'x', 'x', 'x'};
    char* end = errdata_init(bytes.data(), bytes.size(), nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(*end, '}');
    EXPECT_STREQ(bytes.data(), "{\"a\":1}");
    EXPECT_EQ(bytes.back(), 'J');
    EXPECT_EQ(bytes[8], '\0');
}

// Each call returns the new closing brace, which the next call takes. A comma is added only when
// the object already has a member.
TEST(ErrdataWrite, AppendsWithAndWithoutComma) {
    Buffer b(64);
    char* p = errdata_addString(b.end, "a", "b");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(b.text(), "{\"a\":\"b\"}");
    EXPECT_EQ(*p, '}');
    p = errdata_addInt(p, "c", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(b.text(), "{\"a\":\"b\",\"c\":1}");
    p = errdata_addInt(p, "n", -42);
    p = errdata_addUInt(p, "u", 4294967295u);
    EXPECT_STREQ(b.text(), "{\"a\":\"b\",\"c\":1,\"n\":-42,\"u\":4294967295}");
    EXPECT_EQ(b.bytes.back(), 'J');
}

// openObject returns the inner object's closing brace. closeObject moves from there to the
// enclosing brace so outer members follow the nested one.
TEST(ErrdataWrite, NestedObjectThenEnclosingMember) {
    Buffer b(64);
    char* inner = errdata_openObject(b.end, "d");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(*inner, '}');
    inner = errdata_addString(inner, "e", "f");
    char* outer = errdata_closeObject(inner);
    ASSERT_NE(errdata_addInt(outer, "g", 2), nullptr);
    EXPECT_STREQ(b.text(), "{\"d\":{\"e\":\"f\"},\"g\":2}");
}

// The comma decision looks at the last non-blank character before the brace: '{' means no comma,
// anything else adds one. Existing blanks stay in place.
TEST(ErrdataWrite, CommaRuleLooksBackOverBlanks) {
    Buffer empty(32, "{ \t\n}");
    char* p = errdata_findEnd(empty.bytes.data());
    ASSERT_NE(errdata_addInt(p, "a", 1), nullptr);
    EXPECT_STREQ(empty.text(), "{ \t\n\"a\":1}");

    Buffer full(32, "{\"x\":1 }");
    p = errdata_findEnd(full.bytes.data());
    ASSERT_NE(errdata_addInt(p, "a", 1), nullptr);
    EXPECT_STREQ(full.text(), "{\"x\":1 ,\"a\":1}");
}

TEST(ErrdataWrite, EscapesValueAndKey) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"\t\"\x01", "\\t\\\"\\u0001"},
        {"\b\f\n\r\\", "\\b\\f\\n\\r\\\\"},
        {"\x1f\x7f", "\\u001f\\u007f"},
        {"a/b", "a/b"},
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"}, // UTF-8 passes unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        Buffer b(128);
        ASSERT_NE(errdata_addString(b.end, c.in, c.in), nullptr);
        const std::string member = std::string("\"") + c.out + "\"";
        EXPECT_EQ(std::string(b.text()), "{" + member + ":" + member + "}");
        EXPECT_EQ(valueOf(b.text(), c.in), c.in); // and the reader gets the bytes back
    }
}

// A 16-byte buffer holding {} has 16 - 2 - 1 - 1 = 12 bytes of room. "k":"123456" costs 3 for the
// key, 1 for the colon and 8 for the quoted value.
TEST(ErrdataWrite, TwelveBytesOfRoomInSixteenByteBuffer) {
    // "k":"vvvvv" needs 1 + 3 + 5 + 2 + ... = escaped key 1 + 3, value n + 2.
    Buffer fits(16);
    char* p = errdata_addString(fits.end, "k", "123456"); // 1 + 3 + 6 + 2 = 12
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(fits.text(), "{\"k\":\"123456\"}");
    EXPECT_EQ(std::strlen(fits.text()), 14u);
    EXPECT_EQ(fits.bytes[14], '\0');
    EXPECT_EQ(fits.bytes[15], 'J');

    Buffer tooSmall(16);
    const std::vector<char> before = tooSmall.bytes;
    // The byte-for-byte comparison shows that a failed add writes nothing.
    EXPECT_EQ(errdata_addString(tooSmall.end, "k", "1234567"), nullptr); // needs 13
    EXPECT_EQ(tooSmall.bytes, before);

    // \x01 alone costs 4 + 8 = 12 and fits, while an added x needs 13.
    Buffer escaped(16); // the room check counts escapes: \u0001 is six bytes
    EXPECT_EQ(errdata_addString(escaped.end, "k", "\x01x"), nullptr);
    EXPECT_NE(errdata_addString(escaped.end, "k", "\x01"), nullptr);
}

// Room here is 16 - 7 - 1 - 1 = 7, and a comma is needed because a member already exists.
TEST(ErrdataWrite, CommaCountsTowardsRoom) {
    Buffer b(16, "{\"a\":1}"); // 7 bytes, room 7
    const std::vector<char> before = b.bytes;
    EXPECT_EQ(errdata_addInt(b.end, "b", 123), nullptr); // 1 + 3 + 3 + comma = 8
    EXPECT_EQ(b.bytes, before);
    ASSERT_NE(errdata_addInt(b.end, "b", 12), nullptr); // 7
    EXPECT_STREQ(b.text(), "{\"a\":1,\"b\":12}");
}

// State for growVector: the vector holding the text, the number of calls so far and how many may
// succeed.
struct GrowContext {
    std::vector<char>* storage;
    int calls = 0;
    int allowed;
};

// Doubles the vector, copies the text with its NUL, and lets errdata_init lay out the NUL bytes
// and marker for the new size. It returns the position at the same offset in the new block, since
// the old block is freed by the move assignment. Past the allowed number of calls it returns null.
char* growVector(void* context, char* position) {
    auto* g = static_cast<GrowContext*>(context);
    if (++g->calls > g->allowed) {
        return nullptr;
    }
    const auto offset = position - g->storage->data();
    std::vector<char> bigger(g->storage->size() * 2);
    std::memcpy(bigger.data(), g->storage->data(), std::strlen(g->storage->data()) + 1);
    errdata_init(bigger.data(), bigger.size(), nullptr);
    *g->storage = std::move(bigger);
    return g->storage->data() + offset;
}

// "key":"v..." needs 48 bytes, more than the room of 8, 16 or 32 bytes, so growth runs three times
// to 64. openObject then adds its member after a comma.
TEST(ErrdataWrite, GrowingFormsRetryUntilItFits) {
    std::vector<char> storage(8);
    char* p = errdata_init(storage.data(), storage.size(), "{}");
    GrowContext g{&storage, 0, 10};
    const std::string value(40, 'v');
    p = errdata_addString(p, "key", value.c_str(), growVector, &g);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g.calls, 3); // 8 -> 16 -> 32 -> 64
    p = errdata_openObject(p, "o", growVector, &g);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(storage.data()), "{\"key\":\"" + value + "\",\"o\":{}}");
}

// Only one growth may succeed: 8 becomes 16, the second call returns null and the add fails,
// leaving {} in the grown vector. Without a callback the same add fails at once.
TEST(ErrdataWrite, GrowingFormsFailWhenGrowthFails) {
    std::vector<char> storage(8);
    char* p = errdata_init(storage.data(), storage.size(), "{}");
    GrowContext g{&storage, 0, 1};
    EXPECT_EQ(errdata_addString(p, "key", std::string(40, 'v').c_str(), growVector, &g), nullptr);
    EXPECT_EQ(g.calls, 2);
    p = errdata_findEnd(storage.data()); // the one growth that succeeded moved the text
    EXPECT_EQ(errdata_addString(p, "key", std::string(40, 'v').c_str(), nullptr, nullptr), nullptr);
    EXPECT_STREQ(storage.data(), "{}");
}

// Grow callback that reports success without adding any room.
char* growNothing(void*, char* position) {
    return position;
}

// A growth that adds no room must end the attempt with null instead of retrying forever.
TEST(ErrdataWrite, GrowCallbackThatAddsNoRoomDoesNotLoop) {
    Buffer b(8);
    EXPECT_EQ(errdata_addString(b.end, "key", "value", growNothing, nullptr), nullptr);
}

// findMember searches only the outer object, skipping nested values, and matches whole keys
// exactly and case-sensitively. So the nested line members are passed over and 3 is returned.
TEST(ErrdataRead, FindsTopLevelMembersOnly) {
    const char* text = "{\"a\":{\"line\":1,\"x\":[1,{\"line\":2}]},\"line\":3}";
    EXPECT_EQ(errdata_getInt(errdata_findMember(text, "line"), -1), 3);
    EXPECT_EQ(errdata_findMember(text, "x"), nullptr);
    EXPECT_EQ(errdata_findMember(text, "lin"), nullptr);
    EXPECT_EQ(errdata_findMember(text, "Line"), nullptr);
    EXPECT_EQ(errdata_findMember(text, "line2"), nullptr);
}

// Blanks around tokens are accepted, and a key written with escapes matches its decoded form. Text
// that breaks the syntax before the member is reached gives null.
TEST(ErrdataRead, FindMemberHandlesBlanksEscapedKeysAndMalformedText) {
    EXPECT_EQ(errdata_getInt(errdata_findMember(" {\n\"a\" : 5 , \"b\":\t6 }", "b"), -1), 6);
    EXPECT_EQ(errdata_getInt(errdata_findMember("{\"t\\u0061b\":7}", "tab"), -1), 7);
    struct Case {
        const char* text;
        const char* key;
    };
    const Case absent[] = {
        {"[\"a\",1]", "a"},           // not an object
        {"{}", "a"},                  // empty
        {"{\"a\" 1}", "a"},           // no colon
        {"{\"x\":tru,\"a\":1}", "a"}, // malformed before the member
        {"{\"x\":1,}", "a"},          // trailing comma
        {"{\"x\":1 \"a\":2}", "a"},   // missing comma
        {"{\"x\":\"\x01\",\"a\":1}", "a"},
        {"{\"x\":\"\\q\",\"a\":1}", "a"},
        {"", "a"},
    };
    for (const Case& c : absent) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errdata_findMember(c.text, c.key), nullptr);
    }
    // A member found before the fault is still returned.
    EXPECT_NE(errdata_findMember("{\"a\":1,\"x\":", "a"), nullptr);
}

// getInt truncates fractions toward zero, applies exponents, accepts a leading zero and saturates
// at the int64 limits. Anything that is not a number, quoted digits included, gives the default.
TEST(ErrdataRead, GetIntReadsNumbersAndDefaultsOtherwise) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"65", 65},
        {"2.9", 2},
        {"-2.9", -2},
        {"1e2", 100},
        {"-7}", -7},
        {"010", 10},
        {"\"65\"", -1},
        {"true", -1},
        {"{\"a\":1}", -1},
        {"-", -1},
        {"9223372036854775808", INT64_MAX},
        {"1e300", INT64_MAX},
        {"-1e300", INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(errdata_getInt(c.value, -1), c.expected);
    }
    EXPECT_EQ(errdata_getInt(nullptr, 4), 4);
}

// A decimal-comma locale must not change how the dot in JSON numbers is read. The previous setting
// is copied into a string because the pointer setlocale returns may be overwritten by the next
// call.
TEST(ErrdataRead, GetIntReadsFractionsUnderDecimalCommaLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    EXPECT_EQ(errdata_getInt("2.9", -1), 2);
    EXPECT_EQ(errdata_getInt("-12.5e1", -1), -125);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// getString returns a pointer into the text and the length of the content between the quotes,
// escapes undecoded. For a non-string or an unterminated string it returns the default and its
// length.
TEST(ErrdataRead, GetStringGivesRawContentOrDefault) {
    std::size_t length = 99;
    const char* raw = errdata_getString("\"a\\tb\",", "dflt", &length);
    EXPECT_EQ(std::string(raw, length), "a\\tb");
    raw = errdata_getString("12", "dflt", &length);
    EXPECT_STREQ(raw, "dflt");
    EXPECT_EQ(length, 4u);
    raw = errdata_getString("\"open", "dflt", &length);
    EXPECT_STREQ(raw, "dflt");
}

// Escapes decode to UTF-8, and a high surrogate followed by a low one becomes a single four-byte
// character. A bad escape returns false with the output NUL-terminated after the bytes decoded so
// far.
TEST(ErrdataRead, UnescapeDecodesEscapesAndSurrogatePairs) {
    struct Case {
        const char* raw;
        const char* out;
        bool ok;
    };
    const Case cases[] = {
        {"a\\/b\\\\c\\\"", "a/b\\c\"", true},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t", true},
        {"\\u0041\\u00e9\\u20AC", "A\xc3\xa9\xe2\x82\xac", true},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", true},
        {"x\\ud83d", "x", false},        // missing second escape
        {"x\\ud83dy", "x", false},       // something else after it
        {"x\\ude00\\ud83d", "x", false}, // low surrogate first
        {"x\\ud83d\\u0041", "x", false}, // second is no low surrogate
        {"x\\", "x", false},             // escape cut at the end
        {"x\\u12", "x", false},
        {"x\\q", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const std::size_t length = std::strlen(c.raw);
        std::vector<char> out(length + 1, 'Z');
        EXPECT_EQ(errdata_unescape(c.raw, length, out.data()), c.ok);
        EXPECT_STREQ(out.data(), c.out);
    }
}

// Only the given number of raw bytes is read, and the output is terminated right after them.
TEST(ErrdataRead, UnescapeHonoursRawLength) {
    char out[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_TRUE(errdata_unescape("abcdef", 3, out));
    EXPECT_STREQ(out, "abc");
}

// findEnd returns the last character of the value the text starts with, and a brace inside a
// string does not end an object. A leading blank, a top-level string, and unclosed or malformed
// values give null.
TEST(ErrdataRead, FindEnd) {
    struct Case {
        const char* text;
        long offset; // -1: none
    };
    const Case cases[] = {
        {"{}", 1},           {"[1,2]xyz", 4}, {"{\"a\":[{}],\"b\":\"}\"} ", 17},
        {" {}", -1},         {"\"a\"", -1},   {"{\"a\":1", -1},
        {"{\"a\":nul}", -1}, {"[1,]", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = errdata_findEnd(c.text);
        if (c.offset < 0) {
            EXPECT_EQ(end, nullptr);
        } else {
            EXPECT_EQ(end, c.text + c.offset);
        }
    }
}

// Nesting 100000 levels deep is rejected with null and the process carries on, while 100 levels is
// accepted.
TEST(ErrdataRead, DeepNestingIsRejectedNotFatal) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_EQ(errdata_findEnd(deep.c_str()), nullptr);
    std::string shallow(100, '[');
    shallow += std::string(100, ']');
    EXPECT_EQ(errdata_findEnd(shallow.c_str()), shallow.c_str() + shallow.size() - 1);
}

// Writes a value containing every byte from 1 to 255, a nested object, a large negative integer
// and the largest uint64, then reads them back. findEnd on the finished text lands on the writer's
// last position, and the nested object reads as no string.
TEST(ErrdataRoundTrip, ReaderReadsWhatTheWriterWrote) {
    std::string every;
    for (int c = 1; c < 256; ++c) {
        every += static_cast<char>(c);
    }
    Buffer b(4096);
    char* p = errdata_addString(b.end, "all bytes", every.c_str());
    char* inner = errdata_openObject(p, "nested");
    inner = errdata_addString(inner, "all bytes", "inner");
    p = errdata_closeObject(inner);
    p = errdata_addInt(p, "neg", -2147483648LL);
    p = errdata_addUInt(p, "big", 18446744073709551615ULL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(errdata_findEnd(b.text()), p);
    EXPECT_EQ(valueOf(b.text(), "all bytes"), every);
    EXPECT_EQ(errdata_getInt(errdata_findMember(b.text(), "neg"), 0), -2147483648LL);
    EXPECT_NE(errdata_findMember(b.text(), "big"), nullptr);
    EXPECT_EQ(valueOf(b.text(), "nested"), "<not a string>");
}

} // namespace
