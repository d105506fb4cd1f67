#pragma once

#include "qx/dsc/StringBase.h"

#include <sys/types.h>

namespace qx::dsc::osdep {

/// What RemoveOwnedFile did.
enum class OwnedFileRemoval { Removed, Absent, LeftAlone };

/// Removes the regular file at `path` (bytes, absolute) only while it belongs to `owner`: the
/// entry is looked at and unlinked from its parent's descriptor, never followed when it is a
/// link. In a sticky folder (such as /var/tmp) no other user can swap another file in between.
/// LeftAlone puts the reason in *why ("is a symbolic link", "is not a regular file", "belongs to
/// user 1000", or the system's error text). Throws only std::bad_alloc.
OwnedFileRemoval RemoveOwnedFile(const NString& path, uid_t owner, NString* why);

} // namespace qx::dsc::osdep
