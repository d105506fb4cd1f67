#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>
#include <cstdint>

namespace qx::dsc {

/// Encodes [source, sourceEnd) as UTF-8 into [target, targetEnd); returns the bytes written. A
/// negative wchar_t (0x80000000 and above) becomes one "?". A null source is empty. Stops before
/// a character that does not fit whole. Throws InvalidArgument for a null target or a reversed
/// range, BufferOverflow when input remains at the end (the target then holds a partial result).
std::uint32_t WideToUtf8(const wchar_t* source, const wchar_t* sourceEnd, char* target,
                         char* targetEnd);

/// The number of bytes WideToUtf8 writes for [source, sourceEnd), saturating at SIZE_MAX; a null
/// source counts 0. Throws InvalidArgument for a reversed range.
std::size_t WideToUtf8Count(const wchar_t* source, const wchar_t* sourceEnd);

/// The UTF-8 encoding of text, allocated exactly; a negative wchar_t becomes "?". Throws
/// OutOfRange when the result exceeds the string type's limits, std::bad_alloc.
NString WideToUtf8(const WString& text);

} // namespace qx::dsc
