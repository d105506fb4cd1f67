#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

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

/// A file opened by OpenTrustedFile, or why it was not.
struct TrustedFile {
    /// What was refused, if anything.
    enum class Refused { Nothing, Directory, File };
    Refused refused = Refused::Nothing;
    /// The open file (read only, close-on-exec); not open when refused.
    UniqueDescriptor descriptor;
    /// The path refused: the file, or the directory above it that cannot be trusted (bytes).
    NString where;
    /// Why, a short reason as UntrustedDirectoryReason gives it ("is writable by group or
    /// others", "is not a regular file", or the system's error text); empty when opened.
    NString why;
    /// The errno value when a lookup or the open itself failed (EACCES: not allowed), else 0.
    int error = 0;
};

/// Opens the regular file `path` for reading when nobody but `owner` can have written it: the
/// file itself (opened with O_NOFOLLOW, then checked with fstat on that descriptor) must be a
/// regular file owned by `owner` and writable by neither group nor others, and so must every
/// directory from "/" down to the one holding it (a sticky world-writable directory is refused
/// too). Links above the file are resolved once first, then each directory is reached from the
/// one above by descriptor without following anything, so what is checked is what is opened.
/// Refusals come back in the result, never as exceptions. Throws only InvalidArgument (a NUL in
/// the path), OutOfRange, std::bad_alloc.
TrustedFile OpenTrustedFile(const WString& path, uid_t owner);

} // namespace qx::dsc::osdep
