/*
 * Wraps single POSIX file-system calls on paths, directory-relative names and open descriptors.
 * Each call goes through RetryOnEintr, so an interrupted call is repeated, and its result is
 * mapped to 0 or errno by Outcome. The stat-based queries copy the kernel's record into
 * EntryStatus through Fill only on success, leaving the caller's status untouched on failure.
 */
#include "qx/dsc/osdep/FileStatus.h"

#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

void Fill(const struct stat& info, EntryStatus& status) noexcept {
    status.kind = KindOfMode(info.st_mode);
    status.mode = info.st_mode;
    status.uid = info.st_uid;
    status.gid = info.st_gid;
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.device = info.st_dev;
    status.inode = info.st_ino;
    status.mtimeSeconds = info.st_mtim.tv_sec;
    status.mtimeNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
}

// 0 when `result` says the call succeeded, else errno.
int Outcome(int result) noexcept {
    // Valid only for calls that return 0 on success, and only while errno still holds that call's
    // value.
    return result == 0 ? 0 : errno;
}

} // namespace

// Devices, FIFOs and sockets have none of these type bits and come out as Other.
EntryKind KindOfMode(std::uint32_t mode) noexcept {
    return S_ISDIR(mode)   ? EntryKind::Directory
           : S_ISREG(mode) ? EntryKind::RegularFile
           : S_ISLNK(mode) ? EntryKind::SymbolicLink
                           : EntryKind::Other;
}

int StatusOf(const std::string& path, LinkRule links, EntryStatus& status) noexcept {
    struct stat info {};
    // AT_FDCWD makes a relative path start at the current directory; with NoFollow a link at the
    // last component is reported as SymbolicLink rather than as its target.
    const int flags = links == LinkRule::NoFollow ? AT_SYMLINK_NOFOLLOW : 0;
    const int result =
        RetryOnEintr([&] { return ::fstatat(AT_FDCWD, path.c_str(), &info, flags); });
    if (result == 0) {
        Fill(info, status);
    }
    return Outcome(result);
}

int StatusAt(int directory, const std::string& name, EntryStatus& status) noexcept {
    struct stat info {};
    const int result = RetryOnEintr(
        [&] { return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); });
    if (result == 0) {
        Fill(info, status);
    }
    return Outcome(result);
}

int StatusOfOpen(int descriptor, EntryStatus& status) noexcept {
    struct stat info {};
    const int result = RetryOnEintr([&] { return ::fstat(descriptor, &info); });
    if (result == 0) {
        Fill(info, status);
    }
    return Outcome(result);
}

bool EntryExists(const std::string& path) noexcept {
    EntryStatus status;
    // NoFollow lets a dangling link count; any failure, EACCES on a parent included, gives false.
    return StatusOf(path, LinkRule::NoFollow, status) == 0;
}

bool IsExecutableFile(const std::string& path) noexcept {
    EntryStatus status;
    // access checks with the real user and group ids, whereas CheckReadable uses the effective
    // ones through AT_EACCESS; a directory fails the kind test whatever its execute bits.
    return StatusOf(path, LinkRule::Follow, status) == 0 && status.kind == EntryKind::RegularFile &&
           RetryOnEintr([&] { return ::access(path.c_str(), X_OK); }) == 0;
}

int CheckReadable(const std::string& path) noexcept {
    return Outcome(
        RetryOnEintr([&] { return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS); }));
}

int ReadLinkTarget(const std::string& path, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        // readlink neither terminates nor reports truncation, so a result that fills the buffer
        // may be cut: the buffer is doubled and the read repeated. A 300-byte target gives 256
        // first, then 300 from a 512-byte buffer.
        const ssize_t length =
            RetryOnEintr([&] { return ::readlink(path.c_str(), buffer.data(), buffer.size()); });
        if (length < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int ResolvePath(const std::string& path, std::string& resolved) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) {
        return errno;
    }
    resolved = buffer;
    return 0;
}

int MakeDirectory(const std::string& path, std::uint32_t mode) noexcept {
    return Outcome(RetryOnEintr([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }));
}

int SetMode(const std::string& path, std::uint32_t mode) noexcept {
    return Outcome(
        RetryOnEintr([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)); }));
}

int CreateEmptyFile(const std::string& path) noexcept {
    const int descriptor = RetryOnEintr([&] {
        // O_EXCL makes an existing entry, a link included, fail with EEXIST.
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (descriptor == -1) {
        return errno;
    }
    // Never retried: Linux releases the descriptor even when interrupted.
    return Outcome(::close(descriptor));
}

UniqueDescriptor OpenToRewrite(const std::string& path) noexcept {
    // Without O_CREAT a missing file fails with ENOENT, and O_NOFOLLOW makes a link fail; on
    // failure UniqueDescriptor receives -1.
    return UniqueDescriptor(RetryOnEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC); }));
}

int RemoveFile(const std::string& path) noexcept {
    // Flags 0 make unlinkat refuse a directory.
    return Outcome(RetryOnEintr([&] { return ::unlinkat(AT_FDCWD, path.c_str(), 0); }));
}

} // namespace qx::dsc::osdep
