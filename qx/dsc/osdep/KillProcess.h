#pragma once

#include <cstdint>

namespace qx::dsc::osdep {

/// Sends SIGKILL to process `pid`; a process that no longer exists counts as killed. Throws
/// InvalidArgument for a pid below 1 (which would signal a whole group), PosixError when the
/// signal cannot be sent.
void KillProcess(std::int32_t pid);

} // namespace qx::dsc::osdep
