/*
 * Lists the backup root's zip archives, puts them in one newest-first order and works out which
 * ones retention removes. ArchivesOf filters the directory listing and sorts it with
 * SortNewestFirst. ArchivesPruned takes that order and returns the others beyond the places left
 * for the new and kept archives.
 */
#include "app/Archives.h"

#include "qx/dsc/osdep/DirectoryEntries.h"

#include <algorithm>

namespace osdep = qx::dsc::osdep;

void SortNewestFirst(std::vector<Archive>& archives) {
    std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
        if (a.mtimeSeconds != b.mtimeSeconds) {
            return a.mtimeSeconds > b.mtimeSeconds;
        }
        // Breaking ties by name makes the order total, so equal-second archives always prune the
        // same way.
        return a.name > b.name;
    });
}

std::vector<Archive> ArchivesOf(const qx::dsc::NString& root) {
    std::vector<Archive> archives;
    for (osdep::DirectoryEntry& entry : osdep::ListDirectoryEntries(root)) {
        // As the shell's "*.zip" matches: a name starting with "." is hidden.
        if (entry.kind != osdep::DirectoryEntry::Kind::RegularFile || entry.name.starts_with('.') ||
            !entry.name.ends_with(".zip")) {
            continue;
        }
        archives.push_back({std::move(entry.name), entry.mtimeSeconds, entry.size});
    }
    SortNewestFirst(archives);
    return archives;
}

std::vector<Archive> ArchivesPruned(const std::vector<Archive>& newestFirst,
                                    std::string_view newArchive,
                                    const std::vector<std::string>& kept) {
    // Places the kept ones take first; the new archive takes one even before it is there.
    std::size_t placesLeft = kArchivesKept;
    bool newListed = false;
    std::vector<const Archive*> others;
    for (const Archive& archive : newestFirst) {
        const bool isNew = !newArchive.empty() && archive.name == newArchive;
        newListed = newListed || isNew;
        if (isNew || std::find(kept.begin(), kept.end(), archive.name) != kept.end()) {
            // Saturates at zero: more kept archives than places never wraps around.
            placesLeft -= placesLeft > 0 ? 1 : 0;
        } else {
            others.push_back(&archive);
        }
    }
    if (!newArchive.empty() && !newListed && placesLeft > 0) {
        --placesLeft;
    }
    std::vector<Archive> pruned;
    // For example, with 5 places, the new archive listed and one kept archive, placesLeft is 3, so
    // six others lose indices 3 to 5.
    for (std::size_t i = placesLeft; i < others.size(); ++i) {
        pruned.push_back(*others[i]);
    }
    return pruned;
}
