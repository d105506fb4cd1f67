/*
 * Lists one directory's entries with their kind, size and modification time. The directory is
 * opened without following a link, and its descriptor is handed to a directory stream that reads
 * the names. Each name is then looked up relative to that same descriptor, so every entry comes
 * from the directory that was opened. Interrupted calls are retried, and errno alone tells the end
 * of the listing from a failed read.
 */
#include "qx/dsc/osdep/DirectoryEntries.h"

#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

// Deleter for the unique_ptr, so the stream (and the descriptor it now owns) is closed on every
// exit, the throws in the loop included.
struct CloseDirectory {
    void operator()(DIR* directory) const noexcept { (void)::closedir(directory); }
};

DirectoryEntry::Kind KindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return DirectoryEntry::Kind::RegularFile;
    }
    if (S_ISDIR(mode)) {
        return DirectoryEntry::Kind::Directory;
    }
    return S_ISLNK(mode) ? DirectoryEntry::Kind::SymbolicLink : DirectoryEntry::Kind::Other;
}

} // namespace

std::vector<DirectoryEntry> ListDirectoryEntries(const NString& path) {
    UniqueDescriptor descriptor(RetryOnEintr(
        [&] { return ::open(path.Data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!descriptor.IsOpen()) {
        QX_THROW(PosixError, "open", path);
    }
    const int directoryDescriptor = descriptor.Get();
    // If fdopendir fails, the UniqueDescriptor still owns the descriptor and closes it as the
    // exception unwinds.
    const std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(directoryDescriptor));
    if (!directory) {
        QX_THROW(PosixError, "fdopendir", path);
    }
    // The stream owns the descriptor now.
    (void)descriptor.Release();
    std::vector<DirectoryEntry> entries;
    for (;;) {
        // Only errno tells the end from a failure: it is cleared before each attempt.
        const dirent* entry = RetryOnEintr(
            [&] {
                errno = 0;
                return ::readdir(directory.get());
            },
            [](const dirent* result) { return result == nullptr; });
        if (entry == nullptr) {
            if (errno != 0) {
                QX_THROW(PosixError, "readdir", path);
            }
            return entries;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW describes a link itself; the descriptor stays valid because the
        // stream owns it until it is closed.
        if (RetryOnEintr([&] {
                return ::fstatat(directoryDescriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            // The name is copied first: the error thrown is the one fstatat met.
            const int error = errno;
            const NString named(entry->d_name);
            errno = error;
            QX_THROW(PosixError, "fstatat", named);
        }
        // The name is copied because the next readdir may overwrite d_name; tv_nsec lies below one
        // billion, so it fits in 32 bits.
        entries.push_back({std::string(name), KindOf(info.st_mode),
                           static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                           static_cast<std::uint32_t>(info.st_mtim.tv_nsec)});
    }
}

} // namespace qx::dsc::osdep
