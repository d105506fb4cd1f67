#pragma once

#include "app/restore/RestorePlan.h"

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
    /// Where what stood at the path now is when it could not be put back there after a failed
    /// placing (bytes, a kRestoreStagePrefix name beside the path); empty otherwise.
    std::string strandedAt;
};

/// Renames `from` to `to` in the open directory `directory` unless `to` exists: 0, or -1 with
/// errno set. PutItemBack's every rename goes through one (tests hand in one that fails).
using RestoreRename =
    std::function<int(int directory, const std::string& from, const std::string& to)>;

/// The prefix of the names a restore stages beside an item (a new one, or the one it replaces).
inline constexpr char kRestoreStagePrefix[] = ".resetqxconfig-restore-";

/// Puts the checked `item` back at its original path with what `members` holds: first built
/// beside it under a new hidden name (created exclusively in a directory reached without
/// following any link; every file opened with O_EXCL | O_NOFOLLOW in a directory made here),
/// with each entry's content (its size and checksum checked again as it is written), mode, owner,
/// group and modification time (directories' after their content; links as links), synced; then
/// whatever stands at the path is renamed away, the new item renamed in, the directory synced,
/// and the old one removed. Member names come from the records only. A failure before the final
/// rename leaves the path as it was and nothing staged behind (a member missing or of another
/// size fails the item, never leaves an empty or short file); when the final rename fails, what
/// stood there is renamed back, and when that fails too the failure says where it is now
/// (`strandedAt`). A failure to remove the replaced item is reported with the item placed.
/// Without root, an owner the process may not give away is left as it is. `rename`, when given,
/// does the renames. Throws only std::bad_alloc.
ItemOutcome PutItemBack(const RestoreItem& item, qx::dsc::osdep::ArchiveMembers& members,
                        const RestoreProgress& progress, const RestoreRename& rename = {});
