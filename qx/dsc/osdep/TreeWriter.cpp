/*
 * Builds a file tree under one root directory through descriptors. Each helper acts on a name
 * inside an already open directory and refuses links where it opens or creates. Failures become
 * PathFailure, carrying the call, the full path and errno. TreeWriter keeps a stack of open
 * directories from the root down to the last one asked for, so a later Open reuses the ancestors
 * it shares. Bound closes the shallowest non-root ones past a limit, and Open reopens from the
 * nearest open one.
 */
#include "qx/dsc/osdep/TreeWriter.h"

#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qx::dsc::osdep {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Open directories kept along the path of the written tree; deeper trees reopen from above.
constexpr std::size_t kOpenDirectories = 32;

// Whether a failed chown counts: without root only owners the process may give away are kept.
bool ChownFailureCounts(int error) {
    // A non-root process refused the recorded owner gets EPERM, and that is passed over; any other
    // error, or EPERM as root, counts.
    return !(error == EPERM && ::geteuid() != 0);
}

std::array<timespec, 2> TimesOf(const EntryMetadata& metadata) {
    // A missing access time becomes UTIME_OMIT, which leaves it as it is; the modification time is
    // always set.
    return {metadata.access.value_or(timespec{0, UTIME_OMIT}), metadata.modification};
}

std::string MessageOf(const char* call, const std::string& path, int error) {
    return std::string(call) + " " + path + ": " + std::strerror(error);
}

// Throws the failure of `call`, just made, on `path`.
[[noreturn]] void Fail(const char* call, const std::string& path,
                       ::qx::dsc::exception::Where where) {
    // Read first, since building the exception may change errno.
    const int error = errno;
    throw PathFailure(call, path, error, where);
}

// Whether the directory `outer` is `inner` or holds it.
bool Holds(const std::string& outer, const std::string& inner) {
    // An empty outer is the root and holds everything; "a/b" holds "a/b/c" but not "a/bc", since
    // the next character must be '/'.
    return outer.empty() || outer == inner ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
            inner[outer.size()] == '/');
}

} // namespace

PathFailure::PathFailure(const char* call, std::string path, int error,
                         ::qx::dsc::exception::Where where)
    : OSException(NString(MessageOf(call, path, error).c_str()), error, where), call_(call),
      path_(std::move(path)) {}

CallFailure ApplyMetadata(int descriptor, const EntryMetadata& metadata) noexcept {
    // Owner before mode: chown can clear the set-user-ID and set-group-ID bits, and the fchmod
    // that follows restores them.
    if (RetryOnEintr([&] { return ::fchown(descriptor, metadata.uid, metadata.gid); }) == -1 &&
        ChownFailureCounts(errno)) {
        return {"fchown", errno};
    }
    // The mask keeps the permission and special bits and drops the file type bits of the mode.
    if (RetryOnEintr([&] { return ::fchmod(descriptor, metadata.mode & 07777); }) == -1) {
        return {"fchmod", errno};
    }
    const auto times = TimesOf(metadata);
    if (RetryOnEintr([&] { return ::futimens(descriptor, times.data()); }) == -1) {
        return {"futimens", errno};
    }
    return {};
}

CallFailure ApplyLinkMetadata(int directory, const std::string& name,
                              const EntryMetadata& metadata) noexcept {
    // Linux gives a symbolic link no mode to set, so only owner and times are applied, to the link
    // itself.
    if (RetryOnEintr([&] {
            return ::fchownat(directory, name.c_str(), metadata.uid, metadata.gid,
                              AT_SYMLINK_NOFOLLOW);
        }) == -1 &&
        ChownFailureCounts(errno)) {
        return {"fchownat", errno};
    }
    const auto times = TimesOf(metadata);
    if (RetryOnEintr([&] {
            return ::utimensat(directory, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
        }) == -1) {
        return {"utimensat", errno};
    }
    return {};
}

void MakeDirectoryAt(int directory, const std::string& name, const std::string& path) {
    // Created with mode 0700; no recorded mode is applied here.
    if (RetryOnEintr([&] { return ::mkdirat(directory, name.c_str(), 0700); }) != 0) {
        Fail("mkdirat", path, QX_HERE);
    }
}

UniqueDescriptor OpenDirectoryAt(int directory, const std::string& name, const std::string& path) {
    UniqueDescriptor opened(
        RetryOnEintr([&] { return ::openat(directory, name.c_str(), kDirectoryFlags); }));
    if (!opened.IsOpen()) {
        Fail("openat", path, QX_HERE);
    }
    return opened;
}

// O_EXCL refuses an existing entry and O_NOFOLLOW a link at the name, so only a new file of mode
// 0600 is written.
UniqueDescriptor CreateFileAt(int directory, const std::string& name, const std::string& path) {
    UniqueDescriptor file(RetryOnEintr([&] {
        return ::openat(directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!file.IsOpen()) {
        Fail("openat", path, QX_HERE);
    }
    return file;
}

void WriteAll(int file, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t written =
            RetryOnEintr([&] { return ::write(file, bytes.data(), bytes.size()); });
        if (written <= 0) {
            // A zero-byte write is turned into EIO, so the failure never reports errno 0.
            if (written == 0) {
                errno = EIO;
            }
            Fail("write", path, QX_HERE);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void MakeLinkAt(int directory, const std::string& name, const std::string& target,
                const std::string& path) {
    if (RetryOnEintr([&] { return ::symlinkat(target.c_str(), directory, name.c_str()); }) != 0) {
        Fail("symlinkat", path, QX_HERE);
    }
}

void SetMetadata(int descriptor, const EntryMetadata& metadata, const std::string& path) {
    if (const CallFailure failure = ApplyMetadata(descriptor, metadata)) {
        throw PathFailure(failure.call, path, failure.error, QX_HERE);
    }
}

void SetLinkMetadata(int directory, const std::string& name, const EntryMetadata& metadata,
                     const std::string& path) {
    if (const CallFailure failure = ApplyLinkMetadata(directory, name, metadata)) {
        throw PathFailure(failure.call, path, failure.error, QX_HERE);
    }
}

void SyncFile(int file, const std::string& path) {
    if (RetryOnEintr([&] { return ::fsync(file); }) != 0) {
        Fail("fsync", path, QX_HERE);
    }
}

bool TrySync(int entry) noexcept {
    return RetryOnEintr([&] { return ::fsync(entry); }) == 0;
}

void SyncFileSystem(int entry, const std::string& path) {
    if (RetryOnEintr([&] { return ::syncfs(entry); }) != 0) {
        Fail("syncfs", path, QX_HERE);
    }
}

void CloseFile(UniqueDescriptor& file, const std::string& path) {
    // Released first so the descriptor is closed once, here, where a failing close can be
    // reported.
    if (CloseDescriptor(file.Release()) != 0) {
        Fail("close", path, QX_HERE);
    }
}

bool EntryExistsAt(int directory, const std::string& name) noexcept {
    struct stat info {};
    // Any failure, not only ENOENT, reads as absent.
    return RetryOnEintr(
               [&] { return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); }) == 0;
}

int RenameNoReplace(int directory, const std::string& from, const std::string& to) noexcept {
    const int result = RetryOnEintr([&] {
        return ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
    });
    // EINVAL marks a file system without RENAME_NOREPLACE; every other result, success or error,
    // is returned as it is.
    if (result == 0 || errno != EINVAL) {
        return result;
    }
    // A file system without the flag: look first.
    if (EntryExistsAt(directory, to)) {
        errno = EEXIST;
        return -1;
    }
    return RetryOnEintr([&] { return ::renameat(directory, from.c_str(), directory, to.c_str()); });
}

void RemoveEntryAt(int directory, const std::string& parentPath, const std::string& name) {
    const std::string path = parentPath + "/" + name;
    struct stat info {};
    if (RetryOnEintr(
            [&] { return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
        // An entry already gone counts as removed.
        if (errno == ENOENT) {
            return;
        }
        Fail("fstatat", path, QX_HERE);
    }
    if (!S_ISDIR(info.st_mode)) {
        // ENOENT here also passes, for an entry removed between the look and the unlink.
        if (RetryOnEintr([&] { return ::unlinkat(directory, name.c_str(), 0); }) != 0 &&
            errno != ENOENT) {
            Fail("unlinkat", path, QX_HERE);
        }
        return;
    }
    // Only a real directory gets here, never a link to one, since fstatat did not follow; it goes
    // to DeleteDirectoryTreeAt.
    DeleteDirectoryTreeAt(directory, name);
}

std::string RandomName(const std::string& prefix) {
    unsigned char bytes[8] = {};
    if (RetryOnEintr([&] { return ::getrandom(bytes, sizeof bytes, 0); }) !=
        static_cast<ssize_t>(sizeof bytes)) {
        // The name need not be secret: O_EXCL and RENAME_NOREPLACE refuse a taken one.
        const auto mix =
            static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        // Copies at most eight bytes of the mix; any bytes left over stay zero.
        std::memcpy(bytes, &mix, std::min(sizeof mix, sizeof bytes));
    }
    std::string name = prefix;
    char hex[3];
    // Two hex digits per byte, so the name is the prefix plus 16 characters.
    for (const unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        name += hex;
    }
    return name;
}

TreeWriter::TreeWriter(UniqueDescriptor root, std::string rootPath)
    : rootPath_(std::move(rootPath)) {
    // Frame 0 has relative "" and so holds every path; Open never pops it.
    frames_.push_back({"", std::move(root)});
}

int TreeWriter::Open(const std::string& relative) {
    // Drops the frames not on the way to relative: with "a/b" open, Open("a/c") pops "a/b" and
    // keeps "a".
    while (frames_.size() > 1 && !Holds(frames_.back().relative, relative)) {
        frames_.pop_back();
    }
    std::size_t open = frames_.size() - 1;
    // Bound may have closed ancestors, so this steps back to the nearest open one and reopens from
    // there.
    while (!frames_[open].directory.IsOpen()) {
        --open;
    }
    frames_.resize(open + 1);
    // Starts after the part already open: with "a" kept and "a/c" asked, at is 1, skips the slash
    // to 2 and opens "c" as "a/c".
    std::size_t at = frames_.back().relative.size();
    while (at < relative.size()) {
        if (at > 0) {
            ++at; // the "/" after the directory reached
        }
        std::size_t end = relative.find('/', at);
        if (end == std::string::npos) {
            end = relative.size();
        }
        UniqueDescriptor next =
            OpenDirectoryAt(frames_.back().directory.Get(), relative.substr(at, end - at),
                            rootPath_ + "/" + relative.substr(0, end));
        frames_.push_back({relative.substr(0, end), std::move(next)});
        at = end;
        // Run after each new directory, so the open count is back at the limit before the next
        // openat.
        Bound();
    }
    return frames_.back().directory.Get();
}

void TreeWriter::Bound() {
    std::size_t open = 0;
    for (const Frame& frame : frames_) {
        open += frame.directory.IsOpen() ? 1 : 0;
    }
    // Closes from index 1 upward, so the root and the deepest directories stay open.
    for (std::size_t i = 1; open > kOpenDirectories && i < frames_.size(); ++i) {
        if (frames_[i].directory.IsOpen()) {
            frames_[i].directory.Reset();
            --open;
        }
    }
}

} // namespace qx::dsc::osdep
