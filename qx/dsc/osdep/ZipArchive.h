#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <vector>

namespace qx::dsc::osdep {

/// One member as an archive's central directory lists it.
struct ArchiveMember {
    /// The stored name, byte for byte; a directory's ends in "/".
    NString name;
    /// The uncompressed size (a link's target length).
    std::uint64_t size = 0;
};

/// The members the central directory of the zip archive `path` lists, in their stored order. The
/// archive must be a regular file (a link at its name is not followed). Throws PosixError when it
/// cannot be opened or is no regular file, FileReadFailed when it is no readable zip archive.
std::vector<ArchiveMember> ListArchive(const WString& path);

} // namespace qx::dsc::osdep
