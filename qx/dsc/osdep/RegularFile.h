#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/PosixError.h"

#include <cstdint>
#include <string>

namespace qx::dsc::osdep {

// Reading the tool's own small files (the boot-time script and unit, the history log) where
// someone may have put a link or a FIFO in their place: the last component is never followed and
// only a regular file is read.

/// Which part of a file ReadRegularFile returns.
enum class FilePortion {
    /// All of it; a file above the limit is not read.
    Whole,
    /// Its last bytes, up to the limit.
    Tail,
};

/// What reading one file gave.
struct RegularFileRead {
    enum class Outcome { Absent, Read, Unreadable };
    Outcome outcome = Outcome::Absent;
    /// The bytes read (Read only).
    std::string text;
    /// The file's status: when Read, that of the file read; when Unreadable, that of the entry at
    /// the path when it could be looked at (mode 0 otherwise).
    EntryStatus info;
    /// Why it is Unreadable ("Permission denied", "is a symbolic link", ...).
    NString problem;
    /// Whether Tail left the start of the file out.
    bool truncated = false;
};

/// Reads the regular file `path` (bytes): Absent when nothing is there (ENOENT, ENOTDIR),
/// Unreadable when the entry is a link or no regular file or cannot be opened or read, or (Whole)
/// holds more than `limit` bytes. Never follows a link at the last component, never waits on a
/// FIFO. Throws only std::bad_alloc and what NString throws.
RegularFileRead ReadRegularFile(const NString& path, std::uint64_t limit, FilePortion portion);

} // namespace qx::dsc::osdep
