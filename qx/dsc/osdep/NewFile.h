#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>
#include <cstdint>

namespace qx::dsc::osdep {

/// A file created afresh for writing at a fixed, possibly world-writable location: whatever stood
/// at the path is removed first, and the new file is created without following a link and without
/// reusing anything that appeared meanwhile. The descriptor is closed by Close or the destructor.
class NewFile {
public:
    /// Creates the file with exactly `mode` (the umask does not reduce it); throws PosixError.
    NewFile(const WString& path, std::uint32_t mode);
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    /// Writes all `size` bytes; false (and every later write ignored) once a write failed.
    bool Write(const char* data, std::size_t size) noexcept;
    /// Closes the file; false when it or any earlier write failed. Later calls return false.
    bool Close() noexcept;

private:
    int descriptor_ = -1;
    bool failed_ = false;
};

} // namespace qx::dsc::osdep
