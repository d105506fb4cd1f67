#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>

namespace qx::dsc::osdep {

/// A text file appended to by open, write and close for every call; nothing stays open between.
/// Only a regular file is written: a link at the path is not followed and a FIFO, device or
/// directory there is refused without waiting on it.
class LogFile {
public:
    /// Remembers `path` and creates the file if missing; throws PosixError when it cannot be
    /// opened or is no regular file (EINVAL), InvalidArgument for a path ToNativeName refuses.
    explicit LogFile(const WString& path);

    /// Appends ToDisplayText(text) (UTF-8, undecodable name bytes as "\xNN"); returns the bytes
    /// written. Throws PosixError when the file cannot be opened or is no regular file, or when
    /// any part of the text or the final close did not reach it.
    std::uint32_t Write(const WString& text);

private:
    NString path_;
};

/// The public application data directory: "QXPUBAPPDATADIR" (its bytes, as FromNativeName reads
/// them) when it holds an absolute path, otherwise "/var/local/tarvane/".
WString GetPublicAppDataDirectory();

} // namespace qx::dsc::osdep
