/*
 * Writes and reads the JSON error data. The writers keep the text in a fixed buffer prepared by
 * errdata_init: first the JSON, then NUL bytes, then a 'J' in the last byte, so the run of NULs
 * after the text's terminator is the free room. Each insert shifts the tail right into that room
 * and returns the next insert point; when room runs out it calls a grow callback and retries. The
 * readers are a validating recursive-descent scanner: errdata_findMember walks the top-level
 * object to a key's value, and the get functions convert that value, decoding escapes to UTF-8.
 */
#include "qxhtl/err/errdata.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- writing ----

// Length of one byte once escaped: 2 for a short escape, 6 for \u00XX, 1 otherwise.
std::size_t escapedByteLength(unsigned char c) {
    // The lengths must agree byte for byte with writeEscaped, because insertMember sizes the gap
    // from them before writing; for example, a followed by a newline counts 1 + 2 = 3.
    switch (c) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\\':
        return 2;
    default:
        return (c < 0x20 || c == 0x7F) ? 6 : 1;
    }
}

std::size_t escapedLength(const char* s) {
    std::size_t n = 0;
    for (; *s != '\0'; ++s) {
        n += escapedByteLength(static_cast<unsigned char>(*s));
    }
    return n;
}

// Writes no terminating NUL and returns the byte after the last one written; the caller must have
// left escapedLength(s) bytes of room.
char* writeEscaped(char* out, const char* s) {
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        char shortForm = 0;
        switch (c) {
        case '\b':
            shortForm = 'b';
            break;
        case '\t':
            shortForm = 't';
            break;
        case '\n':
            shortForm = 'n';
            break;
        case '\f':
            shortForm = 'f';
            break;
        case '\r':
            shortForm = 'r';
            break;
        case '"':
            shortForm = '"';
            break;
        case '\\':
            shortForm = '\\';
            break;
        default:
            break;
        }
        if (shortForm != 0) {
            *out++ = '\\';
            *out++ = shortForm;
        } else if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class ValueKind { String, Number, Object };

// One member to insert: the key and either an escaped string, a number's digits or "{}".
struct Member {
    const char* key;
    ValueKind kind;
    const char* text; // the string value, or the formatted number
};

// NoRoom is the only result that growing the buffer and retrying can change.
enum class InsertResult { Done, NoRoom, Invalid };

// Inserts `member` at the closing brace `position`. On success `position` is moved to the
// enclosing brace after the member, or for an object to the new object's closing brace.
InsertResult insertMember(char*& position, const Member& member) {
    // The insert point must be a closing bracket; anything else means the caller passed a stale or
    // wrong position.
    if (position == nullptr || member.key == nullptr || member.text == nullptr ||
        (*position != '}' && *position != ']')) {
        return InsertResult::Invalid;
    }
    const std::size_t keyLength = escapedLength(member.key);
    std::size_t valueLength = 0;
    switch (member.kind) {
    case ValueKind::String:
        valueLength = escapedLength(member.text) + 2;
        break;
    case ValueKind::Number:
        valueLength = std::strlen(member.text);
        break;
    case ValueKind::Object:
        valueLength = 2;
        break;
    }
    // The 3 covers the key's two quotes and the colon: key line with value 42 needs 4 + 3 + 2 = 9
    // bytes, plus 1 for a comma when the container already has members.
    std::size_t needed = keyLength + 3 + valueLength;

    // The text always starts with its opening bracket, so the look-back stops there at the latest.
    const char* back = position - 1;
    // Blanks are skipped so that a container holding only whitespace, such as { }, still counts as
    // empty and gets no comma.
    while (isBlank(*back)) {
        --back;
    }
    const bool empty = (*back == '{' && *position == '}') || (*back == '[' && *position == ']');
    if (!empty) {
        ++needed;
    }

    // The free room is the run of NULs after the text's own terminator, up to the 'J' that
    // errdata_init put in the last byte; the terminator itself is not counted.
    char* nul = position + std::strlen(position);
    std::size_t room = 0;
    while (nul[1 + room] != 'J') {
        ++room;
    }
    if (room < needed) {
        return InsertResult::NoRoom;
    }

    // The bytes from the closing bracket through its NUL move right by needed bytes. Because room
    // >= needed, the NUL lands before the sentinel, which stays in place.
    std::memmove(position + needed, position, static_cast<std::size_t>(nul - position) + 1);
    char* out = position;
    if (!empty) {
        *out++ = ',';
    }
    *out++ = '"';
    out = writeEscaped(out, member.key);
    *out++ = '"';
    *out++ = ':';
    switch (member.kind) {
    case ValueKind::String:
        *out++ = '"';
        out = writeEscaped(out, member.text);
        *out++ = '"';
        break;
    case ValueKind::Number:
        std::memcpy(out, member.text, valueLength);
        out += valueLength;
        break;
    case ValueKind::Object:
        *out++ = '{';
        // The returned point is inside the new object, so following inserts nest there until
        // errdata_closeObject steps out.
        position = out; // the new object's closing brace
        *out++ = '}';
        return InsertResult::Done;
    }
    // After a string or number, out is the shifted closing bracket, ready for the next member at
    // the same level.
    position = out;
    return InsertResult::Done;
}

std::size_t freeRoom(const char* position) {
    const char* nul = position + std::strlen(position);
    std::size_t room = 0;
    while (nul[1 + room] != 'J') {
        ++room;
    }
    return room;
}

// Retries the insert until it fits or growth fails, returning the insert point after the member,
// or null.
char* insertGrowing(char* position, const Member& member, ErrdataGrowFn grow, void* context) {
    for (;;) {
        char* at = position;
        switch (insertMember(at, member)) {
        case InsertResult::Done:
            return at;
        case InsertResult::Invalid:
            return nullptr;
        case InsertResult::NoRoom:
            break;
        }
        if (grow == nullptr) {
            return nullptr;
        }
        // Room is measured before growing, so that a callback reporting success without adding
        // room is caught below.
        const std::size_t roomBefore = freeRoom(position);
        // The callback returns the insert point translated into the grown buffer; the old pointer
        // may no longer be valid.
        position = grow(context, position);
        // A callback that reports success without adding room would make this loop forever.
        if (position == nullptr || freeRoom(position) <= roomBefore) {
            return nullptr;
        }
    }
}

// ---- reading ----

// Nesting deeper than this is treated as malformed, so that hostile text cannot exhaust the stack.
constexpr int kMaxDepth = 256;

const char* skipBlanks(const char* p) {
    while (isBlank(*p)) {
        ++p;
    }
    return p;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// `p` at the opening quote; returns the byte after the closing quote, or null.
const char* parseString(const char* p) {
    if (*p != '"') {
        return nullptr;
    }
    ++p;
    for (;;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            return p + 1;
        }
        if (c < 0x20) { // control bytes, and the NUL of an unterminated string
            return nullptr;
        }
        if (c == '\\') {
            const char e = p[1];
            // A \/ escape is accepted on reading, although writeEscaped never produces one.
            if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                e == 't') {
                p += 2;
            } else if (e == 'u' && isHex(p[2]) && isHex(p[3]) && isHex(p[4]) && isHex(p[5])) {
                p += 6;
            } else {
                return nullptr;
            }
        } else {
            ++p;
        }
    }
}

// Returns the byte after the number, or null; `fractional` tells a point or exponent.
const char* parseNumber(const char* p, bool* fractional) {
    // Leading zeros such as 007 are accepted. A point not followed by a digit ends the number
    // before the point, so 1. returns a pointer at the point and the caller rejects it.
    bool frac = false;
    if (*p == '-') {
        ++p;
    }
    if (!isDigit(*p)) {
        return nullptr;
    }
    while (isDigit(*p)) {
        ++p;
    }
    if (*p == '.' && isDigit(p[1])) {
        frac = true;
        p += 2;
        while (isDigit(*p)) {
            ++p;
        }
    }
    // An exponent without digits is left unread; one with digits makes the number fractional even
    // without a point, so 1e3 is read through strtod.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') {
            ++q;
        }
        if (isDigit(*q)) {
            frac = true;
            while (isDigit(*q)) {
                ++q;
            }
            p = q;
        }
    }
    if (fractional != nullptr) {
        *fractional = frac;
    }
    return p;
}

const char* parseValue(const char* p, int depth);

// `p` at '{' or '['; returns the byte after the matching closing bracket, or null.
const char* parseContainer(const char* p, int depth) {
    // The top container is depth 0 and each nested value adds 1, so depths 0 through 256 pass.
    if (depth > kMaxDepth) {
        return nullptr;
    }
    const bool object = (*p == '{');
    const char close = object ? '}' : ']';
    p = skipBlanks(p + 1);
    // An empty container may hold blanks between its brackets.
    if (*p == close) {
        return p + 1;
    }
    for (;;) {
        if (object) {
            p = parseString(p);
            if (p == nullptr) {
                return nullptr;
            }
            p = skipBlanks(p);
            if (*p != ':') {
                return nullptr;
            }
            p = skipBlanks(p + 1);
        }
        p = parseValue(p, depth + 1);
        if (p == nullptr) {
            return nullptr;
        }
        p = skipBlanks(p);
        if (*p == close) {
            return p + 1;
        }
        if (*p != ',') {
            return nullptr;
        }
        p = skipBlanks(p + 1);
        if (*p == close) { // a trailing comma
            return nullptr;
        }
    }
}

// strncmp stops at a NUL in p, so a word cut off by the end of the text fails instead of reading
// past it. The byte after the word is not checked here; the enclosing container rejects it unless
// it is a separator.
const char* parseWord(const char* p, const char* word) {
    const std::size_t n = std::strlen(word);
    return std::strncmp(p, word, n) == 0 ? p + n : nullptr;
}

const char* parseValue(const char* p, int depth) {
    switch (*p) {
    case '"':
        return parseString(p);
    case '{':
    case '[':
        return parseContainer(p, depth);
    case 't':
        return parseWord(p, "true");
    case 'f':
        return parseWord(p, "false");
    case 'n':
        return parseWord(p, "null");
    // Any other first byte is tried as a number, and parseNumber fails unless it is a minus sign
    // or a digit.
    default:
        return parseNumber(p, nullptr);
    }
}

// Callers check isHex first, so every byte that reaches the last line is an uppercase hex letter.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

// Reads XXXX of a \uXXXX escape at `p` (which points at the backslash) within `end`.
bool readUnicodeEscape(const char* p, const char* end, std::uint32_t& value) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') {
        return false;
    }
    value = 0;
    for (int i = 2; i < 6; ++i) {
        if (!isHex(p[i])) {
            return false;
        }
        value = value * 16 + static_cast<std::uint32_t>(hexValue(p[i]));
    }
    return true;
}

// Decodes raw string content, handing each byte to `sink`; false on a broken escape.
template <typename Sink> bool decode(const char* raw, std::size_t rawLength, Sink&& sink) {
    const char* p = raw;
    const char* end = raw + rawLength;
    while (p < end) {
        if (*p != '\\') {
            if (!sink(*p)) {
                return false;
            }
            ++p;
            continue;
        }
        // A lone backslash at the very end of the raw text is a broken escape.
        if (end - p < 2) {
            return false;
        }
        char shortForm = 0;
        switch (p[1]) {
        case '"':
        case '/':
        case '\\':
            shortForm = p[1];
            break;
        case 'b':
            shortForm = '\b';
            break;
        case 'f':
            shortForm = '\f';
            break;
        case 'n':
            shortForm = '\n';
            break;
        case 'r':
            shortForm = '\r';
            break;
        case 't':
            shortForm = '\t';
            break;
        default:
            break;
        }
        if (shortForm != 0) {
            if (!sink(shortForm)) {
                return false;
            }
            p += 2;
            continue;
        }
        std::uint32_t cp = 0;
        if (!readUnicodeEscape(p, end, cp)) {
            return false;
        }
        p += 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Only a high surrogate followed by a low one makes a code point.
            std::uint32_t low = 0;
            if (cp > 0xDBFF || !readUnicodeEscape(p, end, low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            p += 6;
            cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
        }
        char bytes[4];
        int n = 0;
        if (cp < 0x80) {
            bytes[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        for (int i = 0; i < n; ++i) {
            if (!sink(bytes[i])) {
                return false;
            }
        }
    }
    return true;
}

// Whether the raw key (between quotes, escaped) decodes to exactly `key`.
bool keyEquals(const char* raw, std::size_t rawLength, const char* key) {
    std::size_t i = 0;
    // The sink stops decoding at the first mismatch or when the key runs out, so a longer raw key
    // fails; the final check rejects a shorter one.
    const bool decoded = decode(raw, rawLength, [&](char c) {
        if (key[i] == '\0' || key[i] != c) {
            return false;
        }
        ++i;
        return true;
    });
    return decoded && key[i] == '\0';
}

// strtod reads the decimal separator of the current C locale, so this probe tells whether a point
// in the JSON text must become a comma first.
bool localeUsesDecimalComma() {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    return std::strchr(probe, ',') != nullptr;
}

} // namespace

char* errdata_init(char* buffer, std::size_t size, const char* text) {
    // Even an empty text needs one byte for its NUL and one for the sentinel.
    if (buffer == nullptr || size < 2) {
        return nullptr;
    }
    std::size_t length = 0;
    if (text != nullptr) {
        length = std::strlen(text);
    } else {
        // Keep the present text; it must be terminated inside the buffer.
        const void* nul = std::memchr(buffer, '\0', size);
        if (nul == nullptr) {
            return nullptr;
        }
        length = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
    }
    // The text, its NUL and the sentinel must all fit: {} needs a size of at least 4, which leaves
    // 0 bytes of room.
    if (length + 1 >= size) {
        return nullptr;
    }
    if (text != nullptr) {
        // memmove is used because text may overlap buffer when the present text is reinitialized
        // in place.
        std::memmove(buffer, text, length);
    }
    // Everything after the text, except the last byte, becomes NUL: the terminator plus the free
    // room that insertMember counts.
    std::memset(buffer + length, 0, size - 1 - length);
    buffer[size - 1] = 'J';
    // Returns the text's last byte, which for a container text is its closing bracket and so the
    // insert point; for an empty text it is the first byte, which insertMember rejects as Invalid.
    return buffer + (length > 0 ? length - 1 : 0);
}

char* errdata_addString(char* position, const char* key, const char* value) {
    return errdata_addString(position, key, value, nullptr, nullptr);
}

char* errdata_addString(char* position, const char* key, const char* value, ErrdataGrowFn grow,
                        void* context) {
    return insertGrowing(position, Member{key, ValueKind::String, value}, grow, context);
}

char* errdata_addInt(char* position, const char* key, std::int64_t value) {
    return errdata_addInt(position, key, value, nullptr, nullptr);
}

char* errdata_addInt(char* position, const char* key, std::int64_t value, ErrdataGrowFn grow,
                     void* context) {
    char digits[24];
    // 24 bytes hold the longest int64 text, -9223372036854775808 (20 characters), and its NUL.
    std::snprintf(digits, sizeof digits, "%" PRIi64, value);
    return insertGrowing(position, Member{key, ValueKind::Number, digits}, grow, context);
}

char* errdata_addUInt(char* position, const char* key, std::uint64_t value) {
    return errdata_addUInt(position, key, value, nullptr, nullptr);
}

char* errdata_addUInt(char* position, const char* key, std::uint64_t value, ErrdataGrowFn grow,
                      void* context) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    return insertGrowing(position, Member{key, ValueKind::Number, digits}, grow, context);
}

char* errdata_openObject(char* position, const char* key) {
    return errdata_openObject(position, key, nullptr, nullptr);
}

char* errdata_openObject(char* position, const char* key, ErrdataGrowFn grow, void* context) {
    // For an object only the non-null value text matters; insertMember writes {} and sizes it as 2
    // bytes.
    return insertGrowing(position, Member{key, ValueKind::Object, ""}, grow, context);
}

// Inserts always go just before a container's closing bracket, so the byte after a nested object's
// closing brace is its parent's closing bracket, the parent's insert point.
char* errdata_closeObject(char* position) {
    return position == nullptr ? nullptr : position + 1;
}

// Only the top-level object's members are searched, in order. Nested values are skipped whole, and
// the first matching key wins; the result points at the value's first byte, after blanks.
const char* errdata_findMember(const char* text, const char* key) {
    if (text == nullptr || key == nullptr) {
        return nullptr;
    }
    const char* p = skipBlanks(text);
    if (*p != '{') {
        return nullptr;
    }
    p = skipBlanks(p + 1);
    if (*p == '}') {
        return nullptr;
    }
    for (;;) {
        const char* keyEnd = parseString(p);
        if (keyEnd == nullptr) {
            return nullptr;
        }
        // keyEnd - p - 2 leaves out both quotes: the key "ab" gives 4 - 2 = 2 raw bytes.
        const bool match = keyEquals(p + 1, static_cast<std::size_t>(keyEnd - p - 2), key);
        p = skipBlanks(keyEnd);
        if (*p != ':') {
            return nullptr;
        }
        p = skipBlanks(p + 1);
        if (match) {
            return p;
        }
        // Skipped values are parsed at depth 1, one level below the top object, so the depth limit
        // still applies.
        p = parseValue(p, 1);
        if (p == nullptr) {
            return nullptr;
        }
        p = skipBlanks(p);
        // Reaching the closing brace without a match also gives null, the same as malformed text.
        if (*p != ',') {
            return nullptr;
        }
        p = skipBlanks(p + 1);
    }
}

const char* errdata_getString(const char* value, const char* defaultValue, std::size_t* rawLength) {
    // A null value, or one that is not a well-formed string, gives the default, and rawLength is
    // then the default's length.
    const char* end = value == nullptr ? nullptr : parseString(value);
    if (end == nullptr) {
        if (rawLength != nullptr) {
            *rawLength = defaultValue == nullptr ? 0 : std::strlen(defaultValue);
        }
        return defaultValue;
    }
    if (rawLength != nullptr) {
        *rawLength = static_cast<std::size_t>(end - value - 2);
    }
    // The result is the still-escaped content after the opening quote. It is not NUL-terminated at
    // the closing quote, so rawLength is the only end marker.
    return value + 1;
}

bool errdata_unescape(const char* raw, std::size_t rawLength, char* out) {
    if (out == nullptr) {
        return false;
    }
    if (raw == nullptr) {
        *out = '\0';
        // A null raw is accepted only when its length is 0, and it gives an empty out.
        return rawLength == 0;
    }
    char* cursor = out;
    const bool ok = decode(raw, rawLength, [&](char c) {
        *cursor++ = c;
        return true;
    });
    *cursor = '\0';
    return ok;
}

std::int64_t errdata_getInt(const char* value, std::int64_t defaultValue) {
    if (value == nullptr) {
        return defaultValue;
    }
    bool fractional = false;
    const char* end = parseNumber(value, &fractional);
    if (end == nullptr) {
        return defaultValue;
    }
    char copy[64];
    // The copy holds at most 63 characters plus its NUL, so a longer number is read from its first
    // 63 characters.
    const std::size_t length = std::min(static_cast<std::size_t>(end - value), sizeof copy - 1);
    std::memcpy(copy, value, length);
    copy[length] = '\0';
    if (!fractional) {
        // Decimal only: a leading zero is not an octal prefix in this text.
        return static_cast<std::int64_t>(std::strtoll(copy, nullptr, 10));
    }
    if (localeUsesDecimalComma()) {
        if (char* point = std::strchr(copy, '.')) {
            *point = ',';
        }
    }
    // Fractions truncate toward zero: -2.7 gives -2 and 1.5e3 gives 1500.
    const double d = std::trunc(std::strtod(copy, nullptr));
    // These checks keep the cast defined: a value at or beyond plus or minus 2^63 saturates, and
    // the negated form also sends NaN to INT64_MIN.
    if (!(d > -9223372036854775808.0)) {
        return INT64_MIN;
    }
    if (!(d < 9223372036854775808.0)) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(d);
}

const char* errdata_findEnd(const char* text) {
    // The whole container is validated, not just its brackets, so any malformed byte gives null.
    // The result is the matching closing bracket, the top-level insert point for writer text;
    // bytes after it are ignored.
    if (text == nullptr || (*text != '{' && *text != '[')) {
        return nullptr;
    }
    const char* end = parseContainer(text, 0);
    return end == nullptr ? nullptr : end - 1;
}

char* errdata_findEnd(char* text) {
    // The cast only gives back mutability that the caller's argument already had.
    return const_cast<char*>(errdata_findEnd(static_cast<const char*>(text)));
}
