#include "qx/dsc/osdep/ZipArchive.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace qx::dsc::osdep {

namespace {

// Owns an archive opened for reading; closing a read-only archive writes nothing.
class ArchiveHandle {
public:
    explicit ArchiveHandle(zip_t* archive) noexcept : archive_(archive) {}
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;
    ~ArchiveHandle() { zip_discard(archive_); }
    zip_t* get() const noexcept { return archive_; }

private:
    zip_t* archive_;
};

} // namespace

std::vector<ArchiveMember> ListArchive(const WString& path) {
    const NString native = ToNativeName(path);
    int descriptor = RetryOnEintr([&] {
        return ::open(native.Data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (descriptor == -1) {
        QX_THROW(PosixError);
    }
    struct stat info {};
    if (::fstat(descriptor, &info) == -1 || !S_ISREG(info.st_mode)) {
        const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(descriptor);
        errno = error;
        QX_THROW(PosixError);
    }
    int error = 0;
    // zip_fdopen takes the descriptor over when it succeeds only.
    zip_t* opened = zip_fdopen(descriptor, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (opened == nullptr) {
        ::close(descriptor);
        QX_THROW(exception::FileReadFailed);
    }
    const ArchiveHandle archive(opened);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) {
        QX_THROW(exception::FileReadFailed);
    }
    std::vector<ArchiveMember> members;
    members.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t member;
        zip_stat_init(&member);
        // Raw names: the bytes zip stored, not a guess at their character set.
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &member) !=
                0 ||
            (member.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
            QX_THROW(exception::FileReadFailed);
        }
        members.push_back(
            {NString(member.name, NumericCast<std::uint32_t>(std::strlen(member.name))),
             member.size});
    }
    return members;
}

} // namespace qx::dsc::osdep
