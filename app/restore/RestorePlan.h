#pragma once

#include "app/Manifest.h"
#include "qx/dsc/StringBase.h"

namespace qx::dsc::osdep {
class ArchiveMembers;
}

#include <cstdint>
#include <string>
#include <vector>

/// Where a restore may write: the places a reset takes its items from.
struct RestoreScope {
    /// The store directory, bytes without a trailing "/": its "Data" and "DataDictionaries" may
    /// be put back.
    std::string storeDirectory;
    /// The configured files and links (the "[Paths]" values), bytes.
    std::vector<std::string> configuredPaths;
    /// The services a restore may stop and start: the valid unit names among the "[Services]"
    /// values, and the store's server "qxzrssvr.service".
    std::vector<std::string> configuredServices;
};

/// The scope as the reset configuration names it now, read as a reset reads it. What cannot be
/// read is added to `problems` (display text) and left out. Throws only std::bad_alloc.
RestoreScope CurrentRestoreScope(std::vector<std::string>& problems);

/// One item to put back: a store directory with its entries, or a configured file or link.
struct RestoreItem {
    ManifestRecord record;
    /// A store directory's entries, each after the directory that holds it.
    std::vector<ManifestRecord> entries;
    /// Bytes of the regular files among the item and its entries.
    std::uint64_t bytes = 0;
    /// Whether something stands at the original path now (it is then replaced).
    bool present = false;
};

/// What an archive would put back where, and why it may not.
struct RestorePlan {
    qx::dsc::WString archive;
    /// False for an archive made before archives carried a manifest.
    bool hasManifest = true;
    /// The services the archive's run stopped that the configuration names now, in its order:
    /// the only ones a restore stops and starts.
    std::vector<std::string> services;
    /// The services the archive's run stopped that the configuration does not name now: never
    /// stopped nor started.
    std::vector<std::string> ignoredServices;
    std::vector<RestoreItem> items;
    /// Members of an archive without a manifest whose original location is unknown (bytes).
    std::vector<std::string> unplaced;
    /// Why the restore is refused, one line of display text each.
    std::vector<std::string> problems;
    /// What could not be checked without superuser rights, one line of display text each.
    std::vector<std::string> unchecked;

    /// The items and their entries.
    std::uint64_t EntryCount() const noexcept;
    /// The bytes of every regular file.
    std::uint64_t ByteCount() const noexcept;
    /// Whether everything was checked and nothing refuses the restore.
    bool Possible() const noexcept { return problems.empty() && unchecked.empty(); }
};

/// Reads the archive open as `members` (named `archive` on the console; its manifest, or for an
/// archive without one the members under "Data/" and "DataDictionaries/", which go back to the
/// store) and checks, writing nothing, that it can be put back within `scope`: every member's
/// content can be read (sizes and checksums), every item's original
/// is a store directory or a configured path (no two items overlapping), every entry lies in a
/// directory recorded before it, no directory on the way to an item is a symbolic link, missing
/// or anything but a directory, and what stands at an item's path now is of its kind (a directory
/// for the store, a file or link otherwise). Recorded services that `scope` does not name are set
/// apart as ignored. Each failed check adds a problem. Throws only std::bad_alloc.
RestorePlan PlanRestore(const qx::dsc::WString& archive, qx::dsc::osdep::ArchiveMembers& members,
                        const RestoreScope& scope);
