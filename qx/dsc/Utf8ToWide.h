#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>
#include <cstdint>

namespace qx::dsc {

// UTF-8 in its original, six-byte form: every value 0..0x7FFFFFFF, surrogates and values above
// U+10FFFF included, overlong forms rejected. Independent of the locale.

/// Decodes UTF-8 from [source, sourceEnd) into [target, targetEnd); returns the characters written.
/// A null source with a null end is empty. Throws InvalidArgument for a null target or a reversed
/// range, InvalidSequence for malformed or cut-short input, BufferOverflow when input remains
/// after the target is full. The target may hold a partial result after a throw.
std::uint32_t Utf8ToWide(const char* source, const char* sourceEnd, wchar_t* target,
                         wchar_t* targetEnd);

/// The number of wide characters that [source, sourceEnd) decodes to; a null source counts 0.
/// Throws InvalidSequence for malformed or cut-short input, InvalidArgument for a reversed range.
std::size_t Utf8ToWideCount(const char* source, const char* sourceEnd);

/// The wide string that the UTF-8 text decodes to, allocated exactly. Throws InvalidSequence,
/// OutOfRange when the result exceeds the string type's limits, std::bad_alloc.
WString Utf8ToWide(const NString& text);

} // namespace qx::dsc
