#include "app/FormatLine.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

qx::dsc::WString FormatLine(std::size_t capacity, const wchar_t* format, ...) {
    std::vector<wchar_t> buffer(capacity, L'\0');
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vswprintf(buffer.data(), capacity, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        return qx::dsc::WString(buffer.data(), static_cast<std::uint32_t>(length));
    }
    // Too long for the buffer (or unprintable): keep what was written, never read past it.
    buffer[capacity - 1] = L'\0';
    return qx::dsc::WString(buffer.data());
}
