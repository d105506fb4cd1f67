#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/FileStatus.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Walks over directory trees on directory descriptors: every entry is reached with openat /
// fstatat relative to its directory, never by a path rebuilt from the root, so a walk never leaves
// the tree (links are never followed, special files never opened) and its depth is bounded by the
// file system alone (no PATH_MAX, no recursion, a bounded number of open descriptors).

namespace qx::dsc::osdep {

/// One entry a walk could not handle: its path and what went wrong.
struct TreeProblem {
    WString path;
    /// The system's error text ("Permission denied") or a short reason of the walk.
    NString reason;
};

/// What a copy did not copy.
struct CopyReport {
    /// The source as the copy found it: its path as the system takes it (bytes, no trailing "/")
    /// and what it was (Other when it could not be looked at), so that a caller need not convert
    /// or look again.
    std::string source;
    EntryKind sourceKind = EntryKind::Other;
    /// Entries that could not be copied; the copy is incomplete while any is listed.
    std::vector<TreeProblem> failures;
    /// FIFOs, sockets and device nodes: they hold no data and are left out; not a failure.
    std::vector<WString> skipped;
    /// Whether everything that holds data was copied.
    bool Complete() const noexcept { return failures.empty(); }
};

/// Told of each entry a copy reaches, with its size in bytes.
using CopyProgress = std::function<void(std::uint64_t bytes)>;

/// Copies what stands at `source` to the new name `destination`: a directory with everything below
/// it (hidden entries included), a regular file, or a symbolic link as a link with the same
/// target text. The last component of `source` is not followed either; a trailing "/" on either
/// path is ignored. Permission bits, owner, group and modification time are kept. `destination`
/// must not exist (nothing is overwritten or followed there); its parent must. One entry that
/// cannot be copied does not stop the others: each is listed in the report with its path and
/// error (a missing `source` too). Owners are kept as far as the process may give them away: a
/// copy made without root keeps its own owner where chown is refused (EPERM), and that counts as
/// no failure; under root every refused chown is one. A file a failure left half-copied stays,
/// listed as that failure. A tree found moved while the walk climbs back up ends the walk with
/// one failure ("The tree was moved during the walk"). Throws InvalidArgument for a relative path
/// or one whose last component is "/", "." or "..", std::bad_alloc.
///
/// `progress`, when given, is called once for every entry below and at `source` as the copy
/// reaches it, with a regular file's size (0 for anything else).
[[nodiscard]] CopyReport CopyEntry(const WString& source, const WString& destination,
                                   const CopyProgress* progress = nullptr);

/// CopyEntry for a source that is a directory itself (not a link to one). Throws InvalidArgument
/// for a relative path, NonexistentException when `source` is missing or no directory.
[[nodiscard]] CopyReport CopyDirectoryTree(const WString& source, const WString& destination);

/// Removes the directory `path` and everything below it, hidden entries included; links anywhere
/// in the tree are removed as links, never followed, and a link given as `path` (with or without
/// a trailing "/") is removed alone. Throws NonexistentException for a relative path or when
/// `path` is neither a directory nor a link, InvalidArgument when its last component is "/", "."
/// or "..", PosixError (naming the first entry's error) when an entry cannot be removed; what
/// could be removed is removed all the same. A tree found moved while the walk climbs back up
/// ends the removal with PosixError(ESTALE), the root left in place.
void DeleteDirectoryTree(const WString& path);

/// DeleteDirectoryTree for the entry `name` (one component, bytes) of the open directory
/// `parent`: nothing above it is looked up by path. Throws InvalidArgument for an empty name,
/// "." or ".." or a name holding "/", and as DeleteDirectoryTree otherwise.
void DeleteDirectoryTreeAt(int parent, const std::string& name);

/// One entry of ListTree.
struct TreeEntry {
    enum class Kind { Directory, RegularFile, SymbolicLink, Other };
    /// The path below the listed root as bytes, components joined by "/"; a directory's ends
    /// in "/".
    NString relativePath;
    Kind kind = Kind::Other;
    /// A regular file's size, a link's target length, 0 otherwise.
    std::uint64_t size = 0;
    /// With ListDetail::Metadata only: st_mode (type bits included), owner, group, modification
    /// time, and a link's target bytes.
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtimeSeconds = 0;
    std::uint32_t mtimeNanoseconds = 0;
    NString linkTarget;
};

/// How much ListTree finds out about each entry.
enum class ListDetail {
    /// Kind and size (directories cost no call).
    Kinds,
    /// Also mode, owner, group, time and link targets.
    Metadata,
};

/// Calls `visit` for every entry below the directory `root` (not for `root`), parents before
/// their entries. An entry that vanishes during the walk is left out. Throws InvalidArgument for a
/// relative path, NonexistentException when `root` is no directory, PosixError when a directory
/// or entry cannot be read (ESTALE when the tree was moved during the walk), and what `visit`
/// throws.
///
/// With `problems` given, an entry below `root` that cannot be read is added there instead (its
/// path and the system's error text) and the walk goes on: a directory that cannot be opened or
/// listed (visited, its content left out), an entry whose metadata cannot be read (not visited),
/// a regular file the process may not read (visited).
void ListTree(const WString& root, const std::function<void(const TreeEntry&)>& visit,
              ListDetail detail = ListDetail::Kinds, std::vector<TreeProblem>* problems = nullptr);

} // namespace qx::dsc::osdep
