/*
 * Encodes wide characters as six-byte-form UTF-8, covering every value below 0x80000000, and
 * writes each larger (negative wchar_t) value as a single "?". EncodedLength is shared by the
 * counting and writing passes, so WideToUtf8Count predicts exactly the bytes WideToUtf8 writes.
 * The string overload counts first, allocates that many bytes, then encodes into them.
 */
#include "qx/dsc/WideToUtf8.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"

#include <cstdint>
#include <limits>

namespace qx::dsc {

namespace {

using exception::InvalidArgument;

/// Encoded length of c; 1 for a value that cannot be encoded (it becomes "?").
int EncodedLength(std::uint32_t c) {
    if (c < 0x80) {
        return 1;
    }
    if (c < 0x800) {
        return 2;
    }
    if (c < 0x10000) {
        return 3;
    }
    if (c < 0x200000) {
        return 4;
    }
    if (c < 0x4000000) {
        return 5;
    }
    if (c < 0x80000000) {
        return 6;
    }
    // Values of 0x80000000 and above have no encoding; the one byte is the "?" written for them.
    return 1;
}

void CheckSource(const wchar_t* source, const wchar_t* sourceEnd) {
    if (source != nullptr && sourceEnd < source) {
        QX_THROW(InvalidArgument);
    }
}

} // namespace

std::uint32_t WideToUtf8(const wchar_t* source, const wchar_t* sourceEnd, char* target,
                         char* targetEnd) {
    if (target == nullptr || targetEnd < target) {
        QX_THROW(InvalidArgument);
    }
    if (source == nullptr) {
        return 0;
    }
    CheckSource(source, sourceEnd);
    // Lead byte marks by sequence length.
    static constexpr unsigned char kLeadMark[] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    char* out = target;
    while (source != sourceEnd) {
        const auto c = static_cast<std::uint32_t>(*source);
        const int length = EncodedLength(c);
        // The whole sequence must fit before anything is written, so the target never ends in a
        // partial character; leaving early makes the check below throw.
        if (targetEnd - out < length) {
            break;
        }
        if (c >= 0x80000000u) {
            *out++ = '?';
        } else {
            // For example, 0x20AC has length 3 and starts at shift 12, giving 0xE2, then 0x82 and
            // 0xAC.
            int shift = 6 * (length - 1);
            *out++ = static_cast<char>(kLeadMark[length] | (c >> shift));
            while (shift > 0) {
                shift -= 6;
                *out++ = static_cast<char>(0x80u | ((c >> shift) & 0x3Fu));
            }
        }
        ++source;
    }
    if (source != sourceEnd) {
        QX_THROW(exception::BufferOverflow);
    }
    return NumericCast<std::uint32_t>(out - target);
}

std::size_t WideToUtf8Count(const wchar_t* source, const wchar_t* sourceEnd) {
    if (source == nullptr) {
        return 0;
    }
    CheckSource(source, sourceEnd);
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t count = 0;
    for (; source != sourceEnd; ++source) {
        const auto length =
            static_cast<std::size_t>(EncodedLength(static_cast<std::uint32_t>(*source)));
        // Saturating at SIZE_MAX makes an oversized total fail NumericCast in the string overload
        // instead of wrapping.
        count = (kMax - count < length) ? kMax : count + length;
    }
    return count;
}

NString WideToUtf8(const WString& text) {
    const auto count = NumericCast<std::uint32_t>(WideToUtf8Count(text.Data(), text.End()));
    if (count == 0) {
        return NString();
    }
    NString result(count, '\0');
    WideToUtf8(text.Data(), text.End(), result.Data(), result.End());
    return result;
}

} // namespace qx::dsc
