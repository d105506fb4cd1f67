#pragma once

#include <string>
#include <sys/types.h>

namespace qx::dsc::osdep {

/// The name of the user `uid` as the system's user database gives it, else the number as text.
/// Throws only std::bad_alloc.
std::string UserNameOf(uid_t uid);

/// The name of the group `gid` as the system's group database gives it, else the number as text.
/// Throws only std::bad_alloc.
std::string GroupNameOf(gid_t gid);

} // namespace qx::dsc::osdep
