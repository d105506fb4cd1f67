#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>
#include <cstdint>

namespace qx::dsc::osdep {

// Unsigned integers from narrow text in bases 2 to 36, classified by the classic "C" locale so the
// user's locale never changes what reads as a digit. Letters a-z / A-Z are the digits 10 to 35. A
// leading "-" only sets `negative`; base 16 accepts a "0x" / "0X" prefix. Strict parsing rejects
// leading white space and anything after the digits; otherwise the value so far is returned.

/// Reads length bytes of text as an unsigned 32-bit number. Throws UnableToConvert for a base
/// outside 2..36, a value that exceeds 32 bits, a null text with a non-zero length, and, when
/// strict, for text that is empty, sign only or not wholly digits.
std::uint32_t StringToInteger32(const char* text, std::size_t length, int base, bool& negative,
                                bool strict);

/// As StringToInteger32 for an unsigned 16-bit number; throws UnableToConvert above 0xFFFF.
std::uint16_t StringToInteger16(const char* text, std::size_t length, int base, bool& negative,
                                bool strict);

/// As StringToInteger32 for an unsigned 8-bit number; throws UnableToConvert above 0xFF.
std::uint8_t StringToInteger8(const char* text, std::size_t length, int base, bool& negative,
                              bool strict);

// The string forms parse strictly. In base 10 a minus sign negates the result; in other bases it
// is accepted and ignored. The magnitude comes back in the signed type of the same width, two's
// complement, so "4294967295" reads as -1 in the 32-bit form.

/// The whole of text as a signed 32-bit number. Throws UnableToConvert as the strict form above.
std::int32_t StringToInteger32(const NString& text, int base);

/// The whole of text as a signed 16-bit number. Throws UnableToConvert as the strict form above.
std::int16_t StringToInteger16(const NString& text, int base);

/// The whole of text as a signed 8-bit number. Throws UnableToConvert as the strict form above.
std::int8_t StringToInteger8(const NString& text, int base);

} // namespace qx::dsc::osdep
