#include "qx/dsc/Utf8ToWide.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"

namespace qx::dsc {

namespace {

using exception::InvalidArgument;
using exception::InvalidSequence;

/// Length of the sequence that lead byte starts, and the smallest second byte that is not an
/// overlong form; 0 for a byte that cannot start a sequence.
struct Lead {
    int length;
    unsigned char minSecond;
};

Lead ClassifyLead(unsigned char lead) {
    if (lead < 0x80) {
        return {1, 0x80};
    }
    if (lead < 0xC2) {
        return {0, 0};
    }
    if (lead < 0xE0) {
        return {2, 0x80};
    }
    if (lead < 0xF0) {
        return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80)};
    }
    if (lead < 0xF8) {
        return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80)};
    }
    if (lead < 0xFC) {
        return {5, static_cast<unsigned char>(lead == 0xF8 ? 0x88 : 0x80)};
    }
    if (lead < 0xFE) {
        return {6, static_cast<unsigned char>(lead == 0xFC ? 0x84 : 0x80)};
    }
    return {0, 0};
}

/// Decodes the sequence at source (which is before end) into value; returns its length. Never
/// reads at or past end: a sequence cut short by the end is invalid. Throws InvalidSequence.
int DecodeOne(const char* source, const char* end, std::uint32_t& value) {
    const auto lead = static_cast<unsigned char>(*source);
    const Lead shape = ClassifyLead(lead);
    if (shape.length == 0 || end - source < shape.length) {
        QX_THROW(InvalidSequence);
    }
    if (shape.length == 1) {
        value = lead;
        return 1;
    }
    // The lead byte keeps 7 - length payload bits.
    value = lead & (0x7Fu >> shape.length);
    for (int i = 1; i < shape.length; ++i) {
        const auto next = static_cast<unsigned char>(source[i]);
        if (next < 0x80 || next > 0xBF || (i == 1 && next < shape.minSecond)) {
            QX_THROW(InvalidSequence);
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    return shape.length;
}

} // namespace

std::uint32_t Utf8ToWide(const char* source, const char* sourceEnd, wchar_t* target,
                         wchar_t* targetEnd) {
    if (target == nullptr || targetEnd < target) {
        QX_THROW(InvalidArgument);
    }
    if (source == nullptr && sourceEnd == nullptr) {
        return 0;
    }
    if (source == nullptr || sourceEnd < source) {
        QX_THROW(InvalidArgument);
    }
    wchar_t* out = target;
    while (source != sourceEnd) {
        if (out == targetEnd) {
            QX_THROW(exception::BufferOverflow);
        }
        std::uint32_t value = 0;
        source += DecodeOne(source, sourceEnd, value);
        // At most 31 bits, so the value fits a 32-bit wchar_t.
        *out++ = static_cast<wchar_t>(value);
    }
    return NumericCast<std::uint32_t>(out - target);
}

std::size_t Utf8ToWideCount(const char* source, const char* sourceEnd) {
    if (source == nullptr) {
        return 0;
    }
    if (sourceEnd < source) {
        QX_THROW(InvalidArgument);
    }
    std::size_t count = 0;
    std::uint32_t value = 0;
    while (source != sourceEnd) {
        source += DecodeOne(source, sourceEnd, value);
        ++count;
    }
    return count;
}

WString Utf8ToWide(const NString& text) {
    // Counting first validates the whole input, so nothing is allocated for invalid text.
    const auto count = NumericCast<std::uint32_t>(Utf8ToWideCount(text.Data(), text.End()));
    if (count == 0) {
        return WString();
    }
    WString result(count, L'\0');
    Utf8ToWide(text.Data(), text.End(), result.Data(), result.End());
    return result;
}

} // namespace qx::dsc
