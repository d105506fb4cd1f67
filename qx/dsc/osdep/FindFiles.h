#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <vector>

namespace qx::dsc::osdep {

/// FindFiles option: names beginning with "." match wildcards too.
inline constexpr std::uint32_t IncludeHidden = 1;
/// FindFiles option: only directories, each ending in "/".
inline constexpr std::uint32_t DirectoriesOnly = 2;
/// FindFiles option: a match that is a symbolic link is replaced by its target text.
inline constexpr std::uint32_t ResolveLinks = 4;
/// FindFiles option: after the matches, the parent of the first match combined with "." and "..".
inline constexpr std::uint32_t AddDotEntries = 8;

/// The paths matching the shell wildcard `pattern`, sorted by their bytes; "." and ".." entries
/// are never listed and directories that cannot be opened are passed over. No match gives an empty
/// list. Throws PosixError when the search fails otherwise (a directory whose reading fails
/// midway included: a cut listing is never taken for a whole one), InvalidArgument for a pattern
/// ToNativeName refuses.
std::vector<WString> FindFiles(const WString& pattern);

/// As above with `options` (IncludeHidden | DirectoriesOnly | ResolveLinks | AddDotEntries), but
/// a directory that cannot be read while matching throws PosixError. ResolveLinks may also throw
/// PosixError when a link cannot be read.
std::vector<WString> FindFiles(const WString& pattern, std::uint32_t options);

/// `text` with a backslash before every character FindFiles would take as a wildcard or escape
/// ("\", "*", "?", "["), so that the text matches itself only. Throws only OutOfRange /
/// std::bad_alloc.
WString EscapeWildcards(const WString& text);

} // namespace qx::dsc::osdep
