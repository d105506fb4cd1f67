#pragma once

#include "qx/dsc/StringBase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The archives of the backup root: which files count as archives, their one order, and the
// retention that a run applies after making a new one.

/// The backup root keeps this many archives: the new one and the newest of the others.
inline constexpr std::size_t kArchivesKept = 5;

/// One archive of the backup root.
struct Archive {
    /// The file's name in the backup root (bytes).
    std::string name;
    /// Whole seconds of its modification time: retention never looks closer.
    std::int64_t mtimeSeconds = 0;
    /// Size in bytes.
    std::uint64_t size = 0;
};

/// Puts `archives` newest first: by whole seconds of modification time, among equal times the
/// name that compares greater (bytewise) first.
void SortNewestFirst(std::vector<Archive>& archives);

/// The archives of the backup root `root`: its regular files named "*.zip" (a hidden name is
/// none, a link is never followed), newest first (SortNewestFirst). Throws osdep::OSException
/// when `root` cannot be listed (osError() ENOENT when it is missing).
std::vector<Archive> ArchivesOf(const qx::dsc::NString& root);

/// Those of `newestFirst` that a prune removes once the archive named `newArchive` has joined
/// them (whether listed yet or not; empty: none): it and the listed ones named in `kept` stay
/// whatever their times, the others follow in their order, and all after the first
/// kArchivesKept go. Oldest last, as in `newestFirst`.
std::vector<Archive> ArchivesPruned(const std::vector<Archive>& newestFirst,
                                    std::string_view newArchive,
                                    const std::vector<std::string>& kept);
