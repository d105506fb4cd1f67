#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>

namespace qx::dsc::osdep {

/// A text file appended to by open, write and close for every call; nothing stays open between.
class LogFile {
public:
    /// Remembers `path` and creates the file if missing; throws PosixError when it cannot be
    /// opened.
    explicit LogFile(const WString& path);

    /// Appends the narrow form of `text` as it stands; returns the bytes written.
    /// Throws PosixError when the file cannot be opened.
    std::uint32_t Write(const WString& text);

private:
    WString path_;
};

/// The public application data directory: "QXPUBAPPDATADIR" when it holds an absolute path,
/// otherwise "/var/local/tarvane/".
WString GetPublicAppDataDirectory();

} // namespace qx::dsc::osdep
