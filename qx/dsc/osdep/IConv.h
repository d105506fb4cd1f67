#pragma once

#include <cstdint>

namespace qx::dsc::osdep {

// Conversion between the locale's byte encoding and wchar_t through iconv. The code set "" is the
// current LC_CTYPE character set, "wchar_t" the wide side. Each call opens and closes its own
// descriptor. An input unit that cannot be converted becomes one "?" and conversion goes on; output
// that does not fit stops the conversion (never a partial character, never past the buffer). No
// terminator is written.

/// Converts bytes in fromCodeSet to wide characters into [target, targetCursor); sets targetCursor
/// one past the last character written and returns their count. Throws InvalidLocale when the
/// conversion cannot be opened, InvalidArgument for a reversed range or a null target with room.
std::uint32_t NarrowToWide(const char* source, const char* sourceEnd, const char* fromCodeSet,
                           wchar_t* target, wchar_t*& targetCursor);

/// Converts wide characters to bytes in toCodeSet into [target, targetCursor); sets targetCursor
/// one past the last byte written and returns their count. Throws InvalidLocale when the
/// conversion cannot be opened, InvalidArgument for a reversed range or a null target with room.
std::uint32_t WideToNarrow(const wchar_t* source, const wchar_t* sourceEnd, const char* toCodeSet,
                           char* target, char*& targetCursor);

} // namespace qx::dsc::osdep
