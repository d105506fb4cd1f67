/*
 * Creates a file afresh at a path. The constructor clears whatever stands there, opens a new file
 * exclusively and sets its mode; Write and Close then share the descriptor and a sticky failure
 * flag. A failed fchmod or write is not thrown but remembered, so the caller learns of it from a
 * false result of Write or Close.
 */
#include "qx/dsc/osdep/NewFile.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

NewFile::NewFile(const WString& path, std::uint32_t mode) {
    const NString narrow = ToNativeName(path);
    // Whatever stands there (a planted link, a file of another user, a directory) goes first:
    // a link is removed itself, never its target.
    if (RetryOnEintr([&] { return ::unlink(narrow.Data()); }) != 0) {
        // unlink refuses a directory with EISDIR or, as POSIX allows, EPERM; lstat tells a
        // directory from a file the process may not remove, and only a directory is deleted as a
        // tree.
        if (errno == EISDIR || errno == EPERM) {
            struct stat info {};
            if (::lstat(narrow.Data(), &info) == 0 && S_ISDIR(info.st_mode)) {
                DeleteDirectoryTree(path);
            }
        } else if (errno != ENOENT) {
            QX_THROW(PosixError, "unlink", narrow);
        }
    }
    descriptor_ = RetryOnEintr([&] {
        // O_EXCL with O_NOFOLLOW makes the open fail if anything, a link included, appeared at the
        // path after the removal.
        return ::open(narrow.Data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    });
    if (descriptor_ < 0) {
        QX_THROW(PosixError, "open", narrow);
    }
    // The mode given to open was reduced by the umask; fchmod sets it in full.
    if (RetryOnEintr([&] { return ::fchmod(descriptor_, static_cast<mode_t>(mode)); }) != 0) {
        failed_ = true;
    }
}

NewFile::~NewFile() {
    (void)Close();
}

bool NewFile::Write(const char* data, std::size_t size) noexcept {
    while (!failed_ && descriptor_ >= 0 && size > 0) {
        const ssize_t written = RetryOnEintr([&] { return ::write(descriptor_, data, size); });
        if (written <= 0) {
            failed_ = true;
            break;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return !failed_ && descriptor_ >= 0;
}

bool NewFile::Close() noexcept {
    if (descriptor_ < 0) {
        return false;
    }
    const bool closed = CloseDescriptor(descriptor_) == 0;
    descriptor_ = -1;
    return closed && !failed_;
}

} // namespace qx::dsc::osdep
