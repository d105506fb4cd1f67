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

// Opens `path` for reading, checking the archive's consistency; throws as ListArchive.
zip_t* OpenArchive(const WString& path) {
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
    return opened;
}

} // namespace

ArchiveMembers::ArchiveMembers(const WString& path) : archive_(OpenArchive(path)) {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) {
        zip_discard(archive_);
        QX_THROW(exception::FileReadFailed);
    }
    // The reader indexes names as it decodes them (CP437 ones converted to UTF-8); a lookup
    // there matches stored bytes only when no name was converted.
    for (zip_int64_t i = 0; i < count && !namesConverted_; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* decoded = zip_get_name(archive_, index, 0);
        const char* stored = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
        namesConverted_ =
            decoded == nullptr || stored == nullptr || std::strcmp(decoded, stored) != 0;
    }
    if (!namesConverted_) {
        return;
    }
    try {
        storedNames_.reserve(static_cast<std::size_t>(count));
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            const char* stored = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
            if (stored == nullptr) {
                QX_THROW(exception::FileReadFailed);
            }
            // The names stay in the reader's memory while it is open.
            storedNames_.emplace(std::string_view(stored), index);
        }
    } catch (...) {
        zip_discard(archive_);
        throw;
    }
}

ArchiveMembers::~ArchiveMembers() {
    zip_discard(archive_);
}

std::optional<std::uint64_t> ArchiveMembers::Find(std::string_view name) {
    if (namesConverted_) {
        const auto found = storedNames_.find(name);
        if (found == storedNames_.end()) {
            return std::nullopt;
        }
        return SizeAt(found->second, name);
    }
    // zip_name_locate wants a terminated string; a name holding a NUL byte names no member.
    if (name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    key_.assign(name);
    const zip_int64_t index = zip_name_locate(archive_, key_.c_str(), 0);
    if (index < 0) {
        return std::nullopt;
    }
    return SizeAt(static_cast<std::uint64_t>(index), name);
}

std::optional<std::uint64_t> ArchiveMembers::SizeAt(std::uint64_t index, std::string_view name) {
    zip_stat_t member;
    zip_stat_init(&member);
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &member) != 0 ||
        (member.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
        QX_THROW(exception::FileReadFailed);
    }
    if (name != std::string_view(member.name)) {
        return std::nullopt;
    }
    return member.size;
}

std::vector<ArchiveMember> ListArchive(const WString& path) {
    const ArchiveHandle archive(OpenArchive(path));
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
