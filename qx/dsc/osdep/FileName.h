#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>

// File names are bytes on Linux. Every path, name or program argument that crosses to the kernel
// or to a child process, or comes back from it (directory listings, link texts, the environment),
// goes through these conversions and no other: UTF-8 whatever the locale, and lossless. A byte
// that is not part of valid UTF-8 travels as the reserved wide value U+DC00 + byte (only
// U+DC80..U+DCFF occur) and comes back out as the same byte.

namespace qx::dsc::osdep {

/// The bytes the kernel knows `name` by: UTF-8, each reserved value U+DC80..U+DCFF written as the
/// single byte it stands for. Throws InvalidArgument for a NUL or a value that is no Unicode
/// scalar value (another surrogate, above U+10FFFF), OutOfRange, std::bad_alloc.
NString ToNativeName(const WString& name);

/// The wide form of the bytes [data, data + size): valid UTF-8 (shortest form, no surrogates, at
/// most U+10FFFF) decoded, every other byte as U+DC00 + byte. A null data with size 0 is empty.
/// Throws only OutOfRange / std::bad_alloc.
WString FromNativeName(const char* data, std::size_t size);
/// As above for a NUL-terminated text; null gives the empty string.
WString FromNativeName(const char* text);

/// `text` for the console and the history log: UTF-8, a reserved value shown as "\xNN" (two
/// upper-case hexadecimal digits), any other value that is no Unicode scalar value as U+FFFD.
/// Throws only OutOfRange / std::bad_alloc.
NString ToDisplayText(const WString& text);

} // namespace qx::dsc::osdep
