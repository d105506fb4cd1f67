/*
 * Writes content under a hidden, randomly suffixed name beside its target, and renames it over the
 * target on Commit. The directory is opened once, and the create, rename, unlink and sync steps
 * all go through that descriptor, so they act on one directory. A constructor failure removes what
 * it made and sets directory_ to -1, which makes the destructor do nothing.
 */
#include "qx/dsc/osdep/StagedFile.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

// Closes `descriptor` keeping errno, for the paths that throw.
void CloseKeepingError(int descriptor) noexcept {
    const int saved = errno;
    (void)::close(descriptor);
    errno = saved;
}

} // namespace

StagedFile::StagedFile(const WString& path, const NString& content, std::uint32_t mode) {
    const NString native = ToNativeName(path);
    if (native.IsEmpty() || *native.Data() != '/') {
        QX_THROW(exception::InvalidArgument);
    }
    // For "/etc/x.conf" the last slash is at 4, giving directory "/etc" and name "x.conf"; for
    // "/x" it is at 0 and the directory is "/".
    const std::uint32_t slash = native.ReverseFind('/');
    const NString directory = slash == 0 ? NString("/") : native.SubString(0, slash);
    name_ = native.SubString(slash + 1);
    directory_ =
        RetryOnEintr([&] { return ::open(directory.Data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (directory_ == -1) {
        QX_THROW(PosixError, "open", directory);
    }
    // An unpredictable suffix; O_EXCL below refuses anything already there.
    std::uint8_t id[8] = {};
    // Without randomness (an early boot, a seccomp filter) the suffix is only less unpredictable:
    // the process id below still differs, and the exclusive create still refuses a clash.
    if (RetryOnEintr([&] { return ::getrandom(id, sizeof id, 0); }) !=
        static_cast<ssize_t>(sizeof id)) {
        // A short or failed read leaves all eight bytes zero, so the suffix then rests on the
        // process id alone.
        std::fill(std::begin(id), std::end(id), std::uint8_t{0});
    }
    const pid_t pid = ::getpid();
    id[0] ^= static_cast<std::uint8_t>(pid);
    id[1] ^= static_cast<std::uint8_t>(pid >> 8);
    // The staged name is "." + name + "." + the hex form of the eight bytes.
    stagedName_ = NString(".");
    stagedName_.Append(name_);
    stagedName_.Append(".");
    for (std::uint8_t byte : id) {
        stagedName_.AppendHexByte(byte);
    }
    const int file = RetryOnEintr([&] {
        return ::openat(directory_, stagedName_.Data(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    });
    if (file == -1) {
        const int error = errno;
        CloseKeepingError(directory_);
        directory_ = -1;
        errno = error;
        QX_THROW(PosixError, "openat", stagedName_);
    }
    const char* data = content.Data();
    std::size_t left = content.Size();
    // The mode given to openat is reduced by the umask; fchmod sets it exactly.
    bool written = RetryOnEintr([&] { return ::fchmod(file, static_cast<mode_t>(mode)); }) == 0;
    while (written && left > 0) {
        const ssize_t count = RetryOnEintr([&] { return ::write(file, data, left); });
        if (count <= 0) {
            if (count == 0) {
                // A write of nothing leaves errno unset, so it is reported as EIO.
                errno = EIO;
            }
            written = false;
            break;
        }
        data += count;
        left -= static_cast<std::size_t>(count);
    }
    // The content reaches the disk before Commit can point the name at it.
    written = written && RetryOnEintr([&] { return ::fsync(file); }) == 0;
    if (!written) {
        CloseKeepingError(file);
    } else if (CloseDescriptor(file) != 0) {
        written = false;
    }
    // errno is kept across the cleanup so that the throw describes the step that failed.
    if (!written) {
        const int error = errno;
        (void)::unlinkat(directory_, stagedName_.Data(), 0);
        CloseKeepingError(directory_);
        directory_ = -1;
        errno = error;
        QX_THROW(PosixError, "write", stagedName_);
    }
}

StagedFile::~StagedFile() {
    if (directory_ == -1) {
        return;
    }
    if (!committed_) {
        (void)::unlinkat(directory_, stagedName_.Data(), 0);
    }
    (void)::close(directory_);
}

void StagedFile::Commit() {
    if (RetryOnEintr([&] {
            return ::renameat(directory_, stagedName_.Data(), directory_, name_.Data());
        }) == -1) {
        QX_THROW(PosixError, "renameat", stagedName_);
    }
    // Set before the directory sync, so a sync failure does not make the destructor unlink a
    // staged name that no longer exists.
    committed_ = true;
    // The new name must survive a crash as well as the content does.
    if (RetryOnEintr([&] { return ::fsync(directory_); }) == -1) {
        QX_THROW(PosixError, "fsync", NString());
    }
}

} // namespace qx::dsc::osdep
