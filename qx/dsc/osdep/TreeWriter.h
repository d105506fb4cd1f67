#pragma once

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Building a new tree of entries by directory descriptors only: every entry is created
// exclusively in a directory reached from the tree's root without following a link, and given
// its owner, mode and times. DirectoryTree's copy gives its copies theirs through the same
// ApplyMetadata.

namespace qx::dsc::osdep {

/// The owner, permission bits and times an entry is given.
struct EntryMetadata {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    /// The permission bits (07777) are used.
    std::uint32_t mode = 0;
    /// The access time; none leaves it as it is.
    std::optional<timespec> access;
    timespec modification{};
};

/// The system call that failed (null when none did) and its errno value.
struct CallFailure {
    const char* call = nullptr;
    int error = 0;
    /// Whether a call failed.
    explicit operator bool() const noexcept { return call != nullptr; }
};

/// Gives the open `descriptor` the owner, mode and times of `metadata` (chmod after chown, which
/// clears set-id bits). A chown refused (EPERM) to a process without root is no failure: it may
/// only keep owners it may give away. Never throws.
CallFailure ApplyMetadata(int descriptor, const EntryMetadata& metadata) noexcept;

/// ApplyMetadata for the symbolic link `name` in the open `directory`, the link itself (its mode
/// is left alone: Linux has none to set). Never throws.
CallFailure ApplyLinkMetadata(int directory, const std::string& name,
                              const EntryMetadata& metadata) noexcept;

/// The failure of a call on one path: what() names the call and the path, path() gives the path
/// (bytes) for the caller's own display.
class PathFailure : public OSException {
public:
    /// Keeps call, path and error and the throw site. Throws std::bad_alloc.
    PathFailure(const char* call, std::string path, int error, ::qx::dsc::exception::Where where);
    /// The path the call failed on (bytes).
    const std::string& path() const noexcept { return path_; }
    /// The system call that failed ("openat").
    const char* call() const noexcept { return call_; }

private:
    const char* call_;
    std::string path_;
};

/// Creates the directory `name` (mode 0700, closed to others until its own is set) in the open
/// `directory`; `path` names it in failures. Throws PathFailure.
void MakeDirectoryAt(int directory, const std::string& name, const std::string& path);

/// Opens the directory `name` in the open `directory` without following a link. Throws
/// PathFailure.
UniqueDescriptor OpenDirectoryAt(int directory, const std::string& name, const std::string& path);

/// Creates the new regular file `name` (mode 0600; never an existing one, never through a link)
/// in the open `directory` for writing. Throws PathFailure.
UniqueDescriptor CreateFileAt(int directory, const std::string& name, const std::string& path);

/// Writes all of `bytes` to the open `file`. Throws PathFailure (EIO when nothing could be
/// written).
void WriteAll(int file, std::string_view bytes, const std::string& path);

/// Creates the symbolic link `name` to `target` in the open `directory`. Throws PathFailure.
void MakeLinkAt(int directory, const std::string& name, const std::string& target,
                const std::string& path);

/// ApplyMetadata that throws PathFailure.
void SetMetadata(int descriptor, const EntryMetadata& metadata, const std::string& path);

/// ApplyLinkMetadata that throws PathFailure.
void SetLinkMetadata(int directory, const std::string& name, const EntryMetadata& metadata,
                     const std::string& path);

/// Flushes the open `file` to its disk (fsync). Throws PathFailure.
void SyncFile(int file, const std::string& path);

/// Flushes the open `entry` to its disk where a failure changes nothing (a directory after a
/// rename): whether fsync succeeded. Never throws.
bool TrySync(int entry) noexcept;

/// Flushes the whole file system that holds the open `entry` (syncfs). Throws PathFailure.
void SyncFileSystem(int entry, const std::string& path);

/// Closes `file`, reporting what close reports (a late write error). Throws PathFailure.
void CloseFile(UniqueDescriptor& file, const std::string& path);

/// Whether an entry named `name` stands in the open `directory` (links not followed).
bool EntryExistsAt(int directory, const std::string& name) noexcept;

/// Renames `from` to `to` in the open `directory` unless `to` exists: 0, or -1 with errno set
/// (EEXIST when it does). Where the file system lacks RENAME_NOREPLACE, looks first.
[[nodiscard]] int RenameNoReplace(int directory, const std::string& from,
                                  const std::string& to) noexcept;

/// Removes the entry `name` of the open `directory` (whose path is `parentPath`), a directory
/// with all it holds; nothing above it is looked up by path again. A missing entry is no failure.
/// Throws PathFailure, and what DeleteDirectoryTreeAt throws.
void RemoveEntryAt(int directory, const std::string& parentPath, const std::string& name);

/// `prefix` followed by 16 random hexadecimal digits: a name hard to guess, for an entry made
/// beside another. Never throws but std::bad_alloc.
std::string RandomName(const std::string& prefix);

/// The directories of a tree being written, reached from its root by descriptors only, at most
/// a bounded number of them open at once (deeper ones are reopened from above).
class TreeWriter {
public:
    /// Writes below the open directory `root`, whose path is `rootPath` (bytes).
    TreeWriter(UniqueDescriptor root, std::string rootPath);

    /// The open directory `relative` ("" the root, "a/b" below it), each component opened
    /// without following a link. Throws PathFailure.
    int Open(const std::string& relative);

private:
    struct Frame {
        std::string relative;
        UniqueDescriptor directory;
    };

    // Closes the shallowest open directories but the root beyond the bound.
    void Bound();

    std::string rootPath_;
    std::vector<Frame> frames_;
};

} // namespace qx::dsc::osdep
