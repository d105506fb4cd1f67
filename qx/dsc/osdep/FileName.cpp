/*
 * Converts between wide strings and the bytes the kernel uses for names, and renders wide strings
 * for display. FromNativeName decodes with DecodeOne, turning every byte that does not start a
 * well-formed UTF-8 sequence into U+DC00 + byte; ToNativeName and ToDisplayText write those values
 * back as the raw byte or as a visible escape. Each conversion makes two passes: the first sizes
 * the result (and in ToNativeName refuses bad values), the second fills a string allocated at
 * exactly that size.
 */
#include "qx/dsc/osdep/FileName.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"

#include <cstdint>
#include <cstring>

namespace qx::dsc::osdep {

namespace {

// Escaped bytes are U+DC00 + byte; only bytes 0x80..0xFF ever need it, ASCII always decodes.
constexpr std::uint32_t kEscapeBase = 0xDC00;
// Values below U+DC80 never come out of FromNativeName, since bytes below 0x80 always decode as
// ASCII; ToNativeName refuses them as surrogates.
constexpr std::uint32_t kEscapeFirst = 0xDC80;
constexpr std::uint32_t kEscapeLast = 0xDCFF;

// One step of decoding: the value and the number of bytes it used (1 for an escaped byte).
struct Decoded {
    std::uint32_t value;
    std::size_t length;
};

bool IsContinuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// The well-formed sequences of Unicode's table 3-7; the bounds on the second byte exclude the
// overlong forms, the surrogates and everything above U+10FFFF.
Decoded DecodeOne(const unsigned char* at, const unsigned char* end) noexcept {
    const unsigned char lead = at[0];
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::uint32_t value = 0;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80..0xBF and 0xF5..0xFF
    // start nothing, so all of them fall to the escape below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        // After 0xE0 the second byte must be at least 0xA0 (else overlong, below U+0800); after
        // 0xED at most 0x9F, which keeps out U+D800..U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        // After 0xF0 the second byte must be at least 0x90 (else below U+10000); after 0xF4 at
        // most 0x8F, so nothing passes U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {kEscapeBase + lead, 1};
    }
    // A sequence cut by the end escapes only its lead: the bytes E2 82 at the end give U+DCE2,
    // then 82 alone gives U+DC82. The bounds also make the second byte a continuation byte.
    if (static_cast<std::size_t>(end - at) < length || at[1] < low || at[1] > high) {
        return {kEscapeBase + lead, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!IsContinuation(at[i])) {
            // Only the lead is escaped; the bytes after it are decoded afresh.
            return {kEscapeBase + lead, 1};
        }
        // Example: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (at[i] & 0x3Fu);
    }
    return {value, length};
}

bool IsEscapedByte(std::uint32_t value) noexcept {
    return value >= kEscapeFirst && value <= kEscapeLast;
}

// A Unicode scalar value: no surrogate, at most U+10FFFF (a negative wchar_t is above it too).
bool IsScalarValue(std::uint32_t value) noexcept {
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// Must use the same bounds as PutUtf8, or the sized string and the bytes written would differ in
// length.
std::size_t Utf8Length(std::uint32_t value) noexcept {
    return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

// Writes the UTF-8 form of a scalar value; returns the position after it.
char* PutUtf8(char* out, std::uint32_t value) noexcept {
    if (value < 0x80) {
        *out++ = static_cast<char>(value);
    } else if (value < 0x800) {
        *out++ = static_cast<char>(0xC0 | (value >> 6));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (value >> 12));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (value >> 18));
        *out++ = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    }
    return out;
}

std::uint32_t ValueAt(const WString& text, std::uint32_t index) noexcept {
    return static_cast<std::uint32_t>(*text.At(index));
}

} // namespace

NString ToNativeName(const WString& name) {
    // Everything is checked while sizing, so nothing is written for a name that is refused.
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < name.Size(); ++i) {
        const std::uint32_t value = ValueAt(name, i);
        if (IsEscapedByte(value)) {
            size += 1;
        } else if (value == 0 || !IsScalarValue(value)) {
            QX_THROW(exception::InvalidArgument);
        } else {
            size += Utf8Length(value);
        }
    }
    // Example: "a" followed by U+DCFF sizes to 2 and is written as 'a' and the byte 0xFF.
    NString result(NumericCast<std::uint32_t>(size), '\0');
    char* out = result.Data();
    for (std::uint32_t i = 0; i < name.Size(); ++i) {
        const std::uint32_t value = ValueAt(name, i);
        if (IsEscapedByte(value)) {
            *out++ = static_cast<char>(value - kEscapeBase);
        } else {
            out = PutUtf8(out, value);
        }
    }
    return result;
}

WString FromNativeName(const char* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return WString();
    }
    const auto* const begin = reinterpret_cast<const unsigned char*>(data);
    const auto* const end = begin + size;
    std::size_t count = 0;
    // DecodeOne always consumes at least one byte and never more than remain, so this loop lands
    // exactly on end.
    for (const unsigned char* at = begin; at != end; at += DecodeOne(at, end).length) {
        ++count;
    }
    WString result(NumericCast<std::uint32_t>(count), L'\0');
    wchar_t* out = result.Data();
    for (const unsigned char* at = begin; at != end;) {
        const Decoded decoded = DecodeOne(at, end);
        *out++ = static_cast<wchar_t>(decoded.value);
        at += decoded.length;
    }
    return result;
}

WString FromNativeName(const char* text) {
    return text == nullptr ? WString() : FromNativeName(text, std::strlen(text));
}

NString ToDisplayText(const WString& text) {
    constexpr std::size_t kEscapeLength = 4; // "\xNN"
    constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < text.Size(); ++i) {
        const std::uint32_t value = ValueAt(text, i);
        if (IsEscapedByte(value)) {
            // An escaped byte shows as four characters: U+DCFF becomes the text \xFF.
            size += kEscapeLength;
        } else if (!IsScalarValue(value)) {
            // Unlike ToNativeName nothing is refused here: a stray surrogate or a value above
            // U+10FFFF becomes the replacement, and a NUL is written as a zero byte.
            size += sizeof kReplacement - 1;
        } else {
            size += Utf8Length(value);
        }
    }
    NString result(NumericCast<std::uint32_t>(size), '\0');
    static constexpr char kHex[] = "0123456789ABCDEF";
    char* out = result.Data();
    for (std::uint32_t i = 0; i < text.Size(); ++i) {
        const std::uint32_t value = ValueAt(text, i);
        if (IsEscapedByte(value)) {
            const std::uint32_t byte = value - kEscapeBase;
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 0xF];
        } else if (!IsScalarValue(value)) {
            std::memcpy(out, kReplacement, sizeof kReplacement - 1);
            out += sizeof kReplacement - 1;
        } else {
            out = PutUtf8(out, value);
        }
    }
    return result;
}

} // namespace qx::dsc::osdep
