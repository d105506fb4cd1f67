#pragma once

#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cstdint>
#include <string>

// Looking at entries of the file system, and the few single-entry changes the tool makes by
// path. Every function reports failure as an errno value and leaves errno set to it.

namespace qx::dsc::osdep {

/// What an entry is.
enum class EntryKind { Directory, RegularFile, SymbolicLink, Other };

/// Whether a symbolic link at the last component is looked at itself or followed.
enum class LinkRule { NoFollow, Follow };

/// The status of one entry.
struct EntryStatus {
    EntryKind kind = EntryKind::Other;
    /// st_mode: the type bits and the permission bits.
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    /// A regular file's size, a link's target length.
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtimeSeconds = 0;
    std::uint32_t mtimeNanoseconds = 0;
};

/// The mode's type bits of a directory, a regular file and a symbolic link, and the set-id bits.
inline constexpr std::uint32_t kDirectoryType = 0040000;
inline constexpr std::uint32_t kRegularFileType = 0100000;
inline constexpr std::uint32_t kSymbolicLinkType = 0120000;
inline constexpr std::uint32_t kSetUserId = 04000;
inline constexpr std::uint32_t kSetGroupId = 02000;

/// What the st_mode `mode` says an entry is. Never throws.
EntryKind KindOfMode(std::uint32_t mode) noexcept;

/// Looks at `path` (bytes): 0 with `status` filled, or the errno value. Never throws.
[[nodiscard]] int StatusOf(const std::string& path, LinkRule links, EntryStatus& status) noexcept;

/// Looks at the entry `name` of the open `directory`, a link as a link: 0 or the errno value.
/// Never throws.
[[nodiscard]] int StatusAt(int directory, const std::string& name, EntryStatus& status) noexcept;

/// Looks at the open `descriptor`: 0 or the errno value. Never throws.
[[nodiscard]] int StatusOfOpen(int descriptor, EntryStatus& status) noexcept;

/// Whether anything (a dangling link too) stands at `path`. Never throws.
bool EntryExists(const std::string& path) noexcept;

/// Whether `path`, links followed, is a regular file this process may execute. Never throws.
bool IsExecutableFile(const std::string& path) noexcept;

/// Whether this process, with its effective ids, may read `path`: 0 or the errno value. Never
/// throws.
[[nodiscard]] int CheckReadable(const std::string& path) noexcept;

/// Reads the target of the symbolic link `path` into `target`: 0 or the errno value. Throws only
/// std::bad_alloc.
[[nodiscard]] int ReadLinkTarget(const std::string& path, std::string& target);

/// The absolute path `path` names, every link and "." or ".." resolved, into `resolved`: 0 or
/// the errno value. Throws only std::bad_alloc.
[[nodiscard]] int ResolvePath(const std::string& path, std::string& resolved);

/// Creates the directory `path` with `mode` (less the umask): 0 or the errno value. Never throws.
[[nodiscard]] int MakeDirectory(const std::string& path, std::uint32_t mode) noexcept;

/// Sets the permission bits of `path` (links followed): 0 or the errno value. Never throws.
[[nodiscard]] int SetMode(const std::string& path, std::uint32_t mode) noexcept;

/// Creates the new, empty file `path` (mode 0600; never an existing one, never through a link):
/// 0 or the errno value. Never throws.
[[nodiscard]] int CreateEmptyFile(const std::string& path) noexcept;

/// Opens the existing regular file `path` (not through a link at its last component) for writing,
/// emptied: the open file, or none with errno set. Never throws.
UniqueDescriptor OpenToRewrite(const std::string& path) noexcept;

/// Removes the file (or link) `path`: 0 or the errno value (ENOENT when nothing was there).
/// Never throws.
[[nodiscard]] int RemoveFile(const std::string& path) noexcept;

} // namespace qx::dsc::osdep
