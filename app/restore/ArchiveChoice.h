#pragma once

#include "qx/dsc/StringBase.h"

#include <optional>
#include <string>

/// The archive "--restore ARCHIVE" names, as an absolute path: "latest" is the newest archive of
/// `backupRoot` (the first of ArchivesOf, the one retention keeps first); a name without "/" is the
/// archive of that name in `backupRoot` (".zip" may be left out), never a file in the current
/// directory; a name with "/" is a path (relative to the current directory unless absolute). Only a
/// regular file is taken, never what a link points to. Nothing when none fits. Throws
/// osdep::OSException when `backupRoot` cannot be listed.
std::optional<qx::dsc::WString> FindArchive(const std::string& argument,
                                            const qx::dsc::WString& backupRoot);
