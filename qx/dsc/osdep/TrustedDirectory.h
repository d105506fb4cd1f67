#pragma once

#include "qx/dsc/StringBase.h"

#include <sys/types.h>

namespace qx::dsc::osdep {

/// Why the directory `path` (a trailing "/" ignored, the last component not followed) cannot be
/// trusted to hold what only this process may write: empty when it is a real directory owned by
/// the effective user and writable by neither group nor others, else a short reason ("is a
/// symbolic link", "is not a directory", "is owned by user 1000", "is writable by group or
/// others", or the system's error text). Throws only InvalidArgument (a NUL in the path),
/// OutOfRange, std::bad_alloc.
NString UntrustedDirectoryReason(const WString& path);

/// The same with `owner` as the user the directory must belong to (a look on behalf of a run
/// that will have that user's rights).
NString UntrustedDirectoryReason(const WString& path, uid_t owner);

} // namespace qx::dsc::osdep
