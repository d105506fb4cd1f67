#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>

/// Formats a history-log line as the C library's wide printf does, cut to `capacity` - 1
/// characters as a buffer of `capacity` wide characters would hold it.
qx::dsc::WString FormatLine(std::size_t capacity, const wchar_t* format, ...);
