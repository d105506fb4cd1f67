/*
 * Removes a file by name only after checking that the entry is a regular file of the expected
 * owner, and both the check and the unlink go through a descriptor of its parent directory. A
 * failure to look becomes LeftAlone with the system's error text, and an entry that is gone at any
 * step counts as Absent.
 */
#include "qx/dsc/osdep/OwnedFile.h"

#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

OwnedFileRemoval RemoveOwnedFile(const NString& path, uid_t owner, NString* why) {
    auto leftAlone = [&](const NString& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return OwnedFileRemoval::LeftAlone;
    };
    const std::string text(path.Data(), path.Size());
    const std::size_t slash = text.rfind('/');
    // A path with no slash, or one ending in a slash such as "/var/tmp/", names no file and is
    // left alone.
    if (slash == std::string::npos || slash + 1 == text.size()) {
        return leftAlone(NString("is not a file name"));
    }
    // "/var/tmp/x" splits into "/var/tmp" and "x"; "/x" splits into "/" and "x".
    const std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
    const std::string name = text.substr(slash + 1);
    const UniqueDescriptor directory(RetryOnEintr(
        [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!directory.IsOpen()) {
        return errno == ENOENT ? OwnedFileRemoval::Absent : leftAlone(ErrorText(errno));
    }
    struct stat info {};
    if (::fstatat(directory.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? OwnedFileRemoval::Absent : leftAlone(ErrorText(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return leftAlone(NString("is a symbolic link"));
    }
    if (!S_ISREG(info.st_mode)) {
        return leftAlone(NString("is not a regular file"));
    }
    if (info.st_uid != owner) {
        return leftAlone(NString(("belongs to user " + std::to_string(info.st_uid)).c_str()));
    }
    if (::unlinkat(directory.Get(), name.c_str(), 0) != 0) {
        return errno == ENOENT ? OwnedFileRemoval::Absent : leftAlone(ErrorText(errno));
    }
    return OwnedFileRemoval::Removed;
}

} // namespace qx::dsc::osdep
