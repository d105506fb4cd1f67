#pragma once

#include "app/RestorePlan.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qx::dsc::osdep {
class ArchiveMembers;
}

/// Told after each entry (and each piece of a file) put back: how many entries and bytes so far
/// in this item.
using RestoreProgress = std::function<void(std::uint64_t entries, std::uint64_t bytes)>;

/// What became of one item.
struct ItemOutcome {
    /// Whether the archive's item now stands at its original path.
    bool placed = false;
    /// Empty when everything went well; otherwise what failed, as display text.
    std::string failure;
};

/// The prefix of the names a restore stages beside an item (a new one, or the one it replaces).
inline constexpr char kRestoreStagePrefix[] = ".resetqxconfig-restore-";

/// Puts the checked `item` back at its original path with what `members` holds: first built
/// beside it under a new hidden name (created exclusively in a directory reached without
/// following any link; every file opened with O_EXCL | O_NOFOLLOW in a directory made here),
/// with each entry's content, mode, owner, group and modification time (directories' after their
/// content; links as links), synced; then whatever stands at the path is renamed away, the new
/// item renamed in, and the old one removed. Member names come from the records only. A failure
/// before the rename leaves the path as it was and nothing staged behind; a failure to remove
/// the replaced item is reported with the item placed. Without root, an owner the process may
/// not give away is left as it is. Throws only std::bad_alloc.
ItemOutcome PutItemBack(const RestoreItem& item, qx::dsc::osdep::ArchiveMembers& members,
                        const RestoreProgress& progress);
