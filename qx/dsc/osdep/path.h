#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/AbsTimeToString.h"

#include <cstdint>

// Paths are wide strings with "/" as the only separator; they reach the system as the bytes of
// ToNativeName (FileName.h), whatever the locale, and its InvalidArgument for a name no bytes
// stand for propagates from every operation that touches the file system. No operation resolves
// "." or ".." or collapses repeated slashes.

namespace qx::dsc::osdep {

/// Whether the first character is "/". Never throws.
bool IsAbsolutePath(const WString& path) noexcept;

/// Appends "/" unless `path` already ends in one. Throws InvalidArgument for an empty path.
void EnsureTrailingSlash(WString& path);

/// `name` when it is absolute or `base` is empty; else `base`, one "/" unless `base` ends in one,
/// and `name`. Throws only OutOfRange / std::bad_alloc.
WString CombinePath(const WString& base, const WString& name);
/// The narrow twin of CombinePath, same rule.
NString CombinePath(const NString& base, const NString& name);

/// The characters after the last "/": the whole path without one, empty when it ends in "/".
WString GetFileName(const WString& path);

/// The path without its last component and the slashes before it, never cutting into the leading
/// run of slashes: "/a/b/c" gives "/a/b", "/a/b/" "/a/b", "/a" and "/" give "/", "//a" "//",
/// "a/b" "a", "a" the empty string.
WString GetParentPath(const WString& path);

/// Whether an absolute `path` names a directory, links followed. Any failure gives false.
bool IsDirectory(const WString& path);

/// Whether an absolute `path` is itself a symbolic link; with a trailing "/" the path names what
/// a link there points to, so it is no link. Any failure gives false.
bool IsSymbolicLink(const WString& path);

/// Whether `path` names a regular file, links followed; a missing path gives false.
/// Throws InvalidArgument for a relative path, PosixError when the path cannot be examined.
bool IsRegularFile(const WString& path);

/// The target text of the symbolic link `path`, as stored (a relative target stays relative).
/// Throws InvalidArgument for a relative path or a path that is no link, PosixError when the link
/// cannot be read.
WString ReadSymbolicLink(const WString& path);

/// Creates, with mode 0700 less the umask, every missing directory of `path` up to its last "/"
/// (pass a trailing "/" to create the last component too). Directories made before a failure
/// stay. Throws InvalidArgument for a relative path, ObjectAlreadyExists when a prefix exists as
/// something else, AccessDenied ("Access denied: " + prefix) for any other failure.
void CreateDirectories(const WString& path);
/// As above, each new directory getting exactly `mode` whatever the umask (a directory whose mode
/// cannot be set is removed again and AccessDenied thrown). Existing directories keep their modes.
void CreateDirectories(const WString& path, std::uint32_t mode);

/// Unlinks `path`. Unless `ignoreErrors`: throws InvalidArgument for a relative path and
/// PosixError when the unlink fails; with it, failures are silent.
void DeleteFile(const WString& path, bool ignoreErrors);

/// Removes one empty directory, or only the link when `path` is a symbolic link to a directory.
/// Throws NonexistentException for a relative path or no directory, PosixError when the link
/// cannot be removed, AccessDenied ("Access denied: " + path) when the directory cannot be removed
/// (for example because it is not empty).
void RemoveDirectory(const WString& path);

/// Copies the bytes of `source` (links followed) to `destination`, created with permissions 0600
/// less the umask when missing and truncated first when `overwrite`. Copying a file onto itself
/// does nothing. Nothing is rolled back: a failure leaves a partial destination. Throws
/// InvalidArgument for a relative path, FileAlreadyExists when `destination` is a regular file and
/// not `overwrite`, PosixError when a file cannot be examined or opened, FileReadFailed or
/// FileWriteFailed when reading, writing or the final close of the destination fails.
void CopyFile(const WString& source, const WString& destination, bool overwrite);

/// The modification time of `path` (links followed, relative paths allowed) in whole seconds, the
/// largest whole second for a time beyond the range; MinAbsTime when it cannot be read. Never
/// throws for a failing file system call.
AbsTime GetModificationTime(const WString& path);

/// The bytes of `path` without its trailing slashes ("/" stays), so that lstat and its kin name
/// the entry itself and not what a link there points to. Throws InvalidArgument for a NUL.
NString NativeEntryPath(const WString& path);

/// Whether anything at all (file, directory, link, special file) stands at the absolute `path`;
/// a link is not followed and a trailing "/" is ignored. Any failure but a missing entry counts
/// as existing, so that nothing is ever written over it. Throws InvalidArgument for a relative
/// path.
bool PathExists(const WString& path);

} // namespace qx::dsc::osdep
