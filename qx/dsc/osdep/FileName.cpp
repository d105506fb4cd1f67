#include "qx/dsc/osdep/FileName.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/Utf8ToWide.h"
#include "qx/dsc/WideToUtf8.h"

#include <cstdint>

// A plain stand-in: UTF-8 both ways, bytes that are no valid UTF-8 as U+DC00 + byte.

namespace qx::dsc::osdep {

NString ToNativeName(const WString& name) {
    NString result;
    for (std::uint32_t i = 0; i < name.Size(); ++i) {
        const wchar_t c = *name.At(i);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            result.Append(1, static_cast<char>(c - 0xDC00));
            continue;
        }
        if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c < 0 || c > 0x10FFFF) {
            QX_THROW(exception::InvalidArgument);
        }
        result.Append(WideToUtf8(WString(&c, 1)));
    }
    return result;
}

WString FromNativeName(const char* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return WString();
    }
    const NString bytes(data, NumericCast<std::uint32_t>(size));
    try {
        return Utf8ToWide(bytes);
    } catch (const exception::InvalidSequence&) {
    }
    WString result;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        result.Append(1, byte < 0x80 ? static_cast<wchar_t>(byte)
                                     : static_cast<wchar_t>(0xDC00 + byte));
    }
    return result;
}

WString FromNativeName(const char* text) {
    if (text == nullptr) {
        return WString();
    }
    std::size_t size = 0;
    while (text[size] != '\0') {
        ++size;
    }
    return FromNativeName(text, size);
}

NString ToDisplayText(const WString& text) {
    return WideToUtf8(text);
}

} // namespace qx::dsc::osdep
