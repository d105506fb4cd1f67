#include "qx/dsc/osdep/BinaryFile.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RealTimeKernel.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

// A descriptor whose mode cannot be read counts as writable, so that it is synced rather than
// risking unsynced data.
bool IsWritable(int descriptor) noexcept {
    const int flags = RetryOnEintr([&] { return ::fcntl(descriptor, F_GETFL); });
    return flags == -1 || (flags & O_ACCMODE) != O_RDONLY;
}

int OpenPath(const WString& path, std::uint32_t options) {
    const NString narrow = ToNativeName(path);
    const int flags = OpenFlags(options);
    const mode_t permissions = (flags & O_CREAT) != 0 ? 0600 : 0;
    return RetryOnEintr([&] { return ::open(narrow.Data(), flags, permissions); });
}

} // namespace

int OpenFlags(std::uint32_t options) noexcept {
    struct Row {
        std::uint32_t option;
        int flag;
    };
    static constexpr Row Table[] = {
        {BinaryFile::OpenReadWrite, O_RDWR}, {BinaryFile::OpenRead, O_RDONLY},
        {BinaryFile::OpenWrite, O_WRONLY},   {BinaryFile::OpenTruncate, O_TRUNC},
        {BinaryFile::OpenCreate, O_CREAT},
    };
    int flags = 0;
    for (const Row& row : Table) {
        if ((options & row.option) != 0) {
            flags |= row.flag;
        }
    }
    return flags;
}

BinaryFile::BinaryFile(const WString& path, std::uint32_t options, bool noThrow) {
    descriptor_ = OpenPath(path, options);
    if (descriptor_ == -1 && !noThrow) {
        // The name is converted only now: errno is kept across the conversion.
        const int error = errno;
        const NString native = ToNativeName(path);
        errno = error;
        QX_THROW(PosixError, "open", native);
    }
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
    if (this != &other) {
        (void)Close();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

BinaryFile::~BinaryFile() {
    (void)Close();
}

int BinaryFile::Open(const WString& path, std::uint32_t options) {
    if (descriptor_ != -1) {
        errno = EINVAL;
        return -1;
    }
    descriptor_ = OpenPath(path, options);
    return descriptor_ == -1 ? -1 : 0;
}

std::int64_t BinaryFile::Read(void* buffer, std::size_t size) noexcept {
    if (descriptor_ == -1) {
        return -1;
    }
    return RetryOnEintr([&] { return ::read(descriptor_, buffer, size); });
}

std::int64_t BinaryFile::Write(const void* data, std::size_t size) noexcept {
    if (descriptor_ == -1) {
        return -1;
    }
    return RetryOnEintr([&] { return ::write(descriptor_, data, size); });
}

int BinaryFile::Close() noexcept {
    if (descriptor_ == -1) {
        return 0;
    }
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return CloseDescriptor(descriptor);
}

int CloseDescriptor(int descriptor) noexcept {
    int result = 0;
    if (IsRealTimeKernel() && IsWritable(descriptor)) {
        if (RetryOnEintr([&] { return ::fsync(descriptor); }) == -1) {
            result = -1;
        }
    }
    // Not repeated: Linux releases the descriptor even when close reports EINTR, and a second
    // close could hit a descriptor another thread has opened meanwhile.
    if (::close(descriptor) == -1 && errno != EINTR) {
        result = -1;
    }
    return result;
}

int CloseStream(std::FILE* stream) noexcept {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int result = 0;
    const int descriptor = ::fileno(stream);
    if (descriptor != -1 && IsWritable(descriptor)) {
        // Flushing here, where an interrupted write can be repeated, leaves fclose only the close
        // itself, so an EINTR from fclose cannot stand for lost data.
        if (RetryOnEintr([&] { return std::fflush(stream); }, [](int r) { return r == EOF; }) ==
            EOF) {
            result = -1;
        }
        if (IsRealTimeKernel() && RetryOnEintr([&] { return ::fsync(descriptor); }) == -1) {
            result = -1;
        }
    }
    // Never repeated: the stream is gone after the first fclose, whatever it reports.
    if (std::fclose(stream) == EOF && errno != EINTR) {
        result = -1;
    }
    return result;
}

} // namespace qx::dsc::osdep
