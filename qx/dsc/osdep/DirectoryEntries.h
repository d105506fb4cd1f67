#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx::dsc::osdep {

/// One entry of a directory as it was when listed; a link is described, never followed.
struct DirectoryEntry {
    enum class Kind { RegularFile, Directory, SymbolicLink, Other };
    /// The entry's name (bytes, no "/").
    std::string name;
    Kind kind = Kind::Other;
    /// Size in bytes.
    std::uint64_t size = 0;
    /// Modification time: whole seconds since the Unix epoch and the nanoseconds beyond them.
    std::int64_t mtimeSeconds = 0;
    std::uint32_t mtimeNanoseconds = 0;
};

/// The entries of the directory `path` (without "." and ".."), in the order the directory gives
/// them. `path` itself is not followed when it is a link. An entry gone before it could be looked
/// at is left out. Throws PosixError (osError() the errno; ENOENT when the directory is missing)
/// when the directory cannot be opened or read, or an entry cannot be looked at: a failed read is
/// never taken for the end.
std::vector<DirectoryEntry> ListDirectoryEntries(const NString& path);

} // namespace qx::dsc::osdep
