#include "qx/dsc/osdep/LogFile.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

// Owns the log's descriptor for one append. The log sits in a directory others may write to:
// O_NOFOLLOW keeps a planted link from redirecting it, O_NONBLOCK keeps a planted FIFO from
// blocking the open, and anything but a regular file is refused before a byte is written.
class AppendDescriptor {
public:
    explicit AppendDescriptor(const NString& path) {
        descriptor_ = RetryOnEintr([&] {
            return ::open(path.Data(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0644);
        });
        if (descriptor_ == -1) {
            QX_THROW(PosixError, "open", path);
        }
        struct stat info {};
        const int error = ::fstat(descriptor_, &info) == -1 ? errno
                          : S_ISREG(info.st_mode)           ? 0
                                                            : EINVAL;
        if (error != 0) {
            // The destructor does not run for a half-built object: release the descriptor here.
            (void)::close(descriptor_);
            descriptor_ = -1;
            errno = error;
            QX_THROW(PosixError, "fstat", path);
        }
    }
    AppendDescriptor(const AppendDescriptor&) = delete;
    AppendDescriptor& operator=(const AppendDescriptor&) = delete;
    ~AppendDescriptor() { (void)Close(); }

    int Get() const noexcept { return descriptor_; }

    // 0, or -1 when the sync or the close failed; the descriptor is released either way.
    int Close() noexcept {
        if (descriptor_ == -1) {
            return 0;
        }
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return CloseDescriptor(descriptor);
    }

private:
    int descriptor_ = -1;
};

} // namespace

LogFile::LogFile(const WString& path) : path_(ToNativeName(path)) {
    AppendDescriptor check(path_);
    if (check.Close() != 0) {
        QX_THROW(PosixError, "close", path_);
    }
}

std::uint32_t LogFile::Write(const WString& text) {
    const NString bytes = ToDisplayText(text);
    AppendDescriptor file(path_);
    std::size_t total = 0;
    while (total < bytes.Size()) {
        const ssize_t written = RetryOnEintr(
            [&] { return ::write(file.Get(), bytes.Data() + total, bytes.Size() - total); });
        if (written == -1) {
            QX_THROW(PosixError, "write", path_);
        }
        if (written == 0) {
            // No progress and no error: the rest would never arrive.
            errno = EIO;
            QX_THROW(PosixError, "write", path_);
        }
        total += static_cast<std::size_t>(written);
    }
    // A failed close (a failed sync on a real-time kernel) means the text may not be there.
    if (file.Close() != 0) {
        QX_THROW(PosixError, "close", path_);
    }
    return NumericCast<std::uint32_t>(total);
}

WString GetPublicAppDataDirectory() {
    if (const char* value = std::getenv("QXPUBAPPDATADIR"); value != nullptr) {
        WString directory = FromNativeName(value);
        if (IsAbsolutePath(directory)) {
            return directory;
        }
    }
    return WString(L"/var/local/tarvane/");
}

} // namespace qx::dsc::osdep
