#pragma once

#include "qx/dsc/StringBase.h"

#include <optional>
#include <string>

/// The archive "--restore ARCHIVE" names, as an absolute path: "latest" is the newest "*.zip" in
/// `backupRoot` (by the time stamp "YYYY_MM_DD_HHMMSS" of its name, then by modification time; a
/// name without one counts as older than any with one); a name without "/" is the archive of
/// that name in `backupRoot` (".zip" may be left out), never a file in the current directory; a
/// name with "/" is a path (relative to the current directory unless absolute).
/// Only a regular file is taken, never what a link points to. Nothing when none fits. Throws
/// what the directory search throws.
std::optional<qx::dsc::WString> FindArchive(const std::string& argument,
                                            const qx::dsc::WString& backupRoot);
