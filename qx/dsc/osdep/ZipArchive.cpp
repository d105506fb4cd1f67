#include "qx/dsc/osdep/ZipArchive.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zip.h>

namespace qx::dsc::osdep {

namespace {

// Opens the regular file `path` for reading without following a link; its size in `size`.
int OpenRegularFile(const WString& path, std::uint64_t& size) {
    const NString native = ToNativeName(path);
    const int descriptor = RetryOnEintr([&] {
        return ::open(native.Data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (descriptor == -1) {
        QX_THROW(PosixError, "open", native);
    }
    struct stat info {};
    if (::fstat(descriptor, &info) == -1 || !S_ISREG(info.st_mode)) {
        const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(descriptor);
        errno = error;
        QX_THROW(PosixError, "fstat", native);
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return descriptor;
}

std::uint64_t Little(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kChunk = 64 * 1024;
constexpr zip_uint16_t kExtendedTimeStamp = 0x5455;

// Reads exactly `length` bytes at `offset` of `descriptor` into `buffer` (resized to fit);
// throws FileReadFailed when the file is shorter or cannot be read.
void ReadExactly(int descriptor, std::uint64_t offset, std::size_t length,
                 std::vector<unsigned char>& buffer) {
    buffer.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count = RetryOnEintr([&] {
            return ::pread(descriptor, buffer.data() + done, length - done,
                           static_cast<off_t>(offset + done));
        });
        if (count <= 0) {
            QX_THROW(exception::FileReadFailed);
        }
        done += static_cast<std::size_t>(count);
    }
}

// Reads the open archive `descriptor`, checking its consistency; throws FileReadFailed.
zip_t* OpenArchive(UniqueDescriptor descriptor) {
    if (!descriptor.IsOpen()) {
        errno = EBADF;
        QX_THROW(PosixError);
    }
    int error = 0;
    // zip_fdopen takes the descriptor over when it succeeds only. ZIP_CHECKCONS also refuses a
    // name stored twice.
    zip_t* opened = zip_fdopen(descriptor.Get(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (opened == nullptr) {
        QX_THROW(exception::FileReadFailed);
    }
    descriptor.Release();
    return opened;
}

// Opens `path` for reading, checking the archive's consistency; throws as ListArchive.
zip_t* OpenArchive(const WString& path) {
    std::uint64_t size = 0;
    return OpenArchive(UniqueDescriptor(OpenRegularFile(path, size)));
}

} // namespace

CentralDirectory::CentralDirectory(const WString& path) {
    // Set here: a member initialiser would run after the size was stored.
    descriptor_ = OpenRegularFile(path, fileSize_);
    try {
        // The end record closes the file, after a comment of at most 65,535 bytes.
        const std::uint64_t tail = std::min<std::uint64_t>(fileSize_, kEndSize + 65535);
        if (tail < kEndSize) {
            QX_THROW(exception::FileReadFailed);
        }
        const unsigned char* bytes = Bytes(fileSize_ - tail, static_cast<std::size_t>(tail));
        std::uint64_t at = tail - kEndSize + 1;
        bool found = false;
        while (!found && at-- > 0) {
            found = Little(bytes + at, 4) == kEndSignature &&
                    at + kEndSize + Little(bytes + at + 20, 2) == tail;
        }
        if (!found) {
            QX_THROW(exception::FileReadFailed);
        }
        const std::uint64_t endOffset = fileSize_ - tail + at;
        entries_ = Little(bytes + at + 10, 2);
        std::uint64_t size = Little(bytes + at + 12, 4);
        std::uint64_t offset = Little(bytes + at + 16, 4);
        std::uint64_t directoryEnd = endOffset;
        if (endOffset >= kEnd64LocatorSize) {
            const unsigned char* locator = Bytes(endOffset - kEnd64LocatorSize, kEnd64LocatorSize);
            if (Little(locator, 4) == kEnd64LocatorSignature) {
                directoryEnd = Little(locator + 8, 8);
                if (directoryEnd > endOffset - kEnd64LocatorSize ||
                    endOffset - kEnd64LocatorSize - directoryEnd < kEnd64Size) {
                    QX_THROW(exception::FileReadFailed);
                }
                const unsigned char* end64 = Bytes(directoryEnd, kEnd64Size);
                if (Little(end64, 4) != kEnd64Signature) {
                    QX_THROW(exception::FileReadFailed);
                }
                entries_ = Little(end64 + 32, 8);
                size = Little(end64 + 40, 8);
                offset = Little(end64 + 48, 8);
            }
        }
        if (offset > directoryEnd || size != directoryEnd - offset) {
            QX_THROW(exception::FileReadFailed);
        }
        position_ = offset;
        end_ = directoryEnd;
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

CentralDirectory::~CentralDirectory() {
    ::close(descriptor_);
}

const unsigned char* CentralDirectory::Bytes(std::uint64_t offset, std::size_t length) {
    if (offset > fileSize_ || length > fileSize_ - offset) {
        QX_THROW(exception::FileReadFailed);
    }
    if (offset >= bufferOffset_ && offset - bufferOffset_ + length <= buffer_.size()) {
        return buffer_.data() + (offset - bufferOffset_);
    }
    // Read ahead: the central directory is read front to back.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(length, kChunk), fileSize_ - offset));
    try {
        ReadExactly(descriptor_, offset, wanted, buffer_);
    } catch (...) {
        buffer_.clear();
        throw;
    }
    bufferOffset_ = offset;
    return buffer_.data();
}

bool CentralDirectory::Next(ArchiveMember& member) {
    if (read_ == entries_) {
        // As many members as the end record counts, and nothing else in the directory.
        if (position_ != end_) {
            QX_THROW(exception::FileReadFailed);
        }
        return false;
    }
    if (end_ - position_ < kCentralSize) {
        QX_THROW(exception::FileReadFailed);
    }
    const unsigned char* header = Bytes(position_, kCentralSize);
    if (Little(header, 4) != kCentralSignature) {
        QX_THROW(exception::FileReadFailed);
    }
    const std::size_t nameLength = static_cast<std::size_t>(Little(header + 28, 2));
    const std::size_t extraLength = static_cast<std::size_t>(Little(header + 30, 2));
    const std::size_t commentLength = static_cast<std::size_t>(Little(header + 32, 2));
    std::uint64_t compressed = Little(header + 20, 4);
    std::uint64_t size = Little(header + 24, 4);
    std::uint64_t localOffset = Little(header + 42, 4);
    const std::size_t total = kCentralSize + nameLength + extraLength + commentLength;
    if (end_ - position_ < total) {
        QX_THROW(exception::FileReadFailed);
    }
    header = Bytes(position_, total);
    const unsigned char* name = header + kCentralSize;
    // Sizes and offsets too large for 32 bits are in the ZIP64 extra field, in this order.
    for (const unsigned char* extra = name + nameLength;
         extra + 4 <= name + nameLength + extraLength;) {
        const std::uint64_t id = Little(extra, 2);
        const std::size_t length = static_cast<std::size_t>(Little(extra + 2, 2));
        const unsigned char* field = extra + 4;
        if (field + length > name + nameLength + extraLength) {
            QX_THROW(exception::FileReadFailed);
        }
        if (id == 0x0001) {
            const unsigned char* value = field;
            for (std::uint64_t* wide : {&size, &compressed, &localOffset}) {
                if (*wide == 0xFFFFFFFFu) {
                    if (value + 8 > field + length) {
                        QX_THROW(exception::FileReadFailed);
                    }
                    *wide = Little(value, 8);
                    value += 8;
                }
            }
        }
        extra = field + length;
    }
    member.name =
        NString(reinterpret_cast<const char*>(name), NumericCast<std::uint32_t>(nameLength));
    member.size = size;
    member.localOffset = localOffset;
    position_ += total;
    ++read_;
    // The member's local header must be there and carry the same name.
    if (localOffset >= end_ || end_ - localOffset < kLocalSize + nameLength) {
        QX_THROW(exception::FileReadFailed);
    }
    ReadExactly(descriptor_, localOffset, kLocalSize + nameLength, local_);
    if (Little(local_.data(), 4) != kLocalSignature ||
        Little(local_.data() + 26, 2) != nameLength ||
        std::memcmp(local_.data() + kLocalSize, member.name.Data(), nameLength) != 0) {
        QX_THROW(exception::FileReadFailed);
    }
    return true;
}

NString CentralDirectory::LocalName(std::uint64_t localOffset) {
    if (localOffset >= end_ || end_ - localOffset < kLocalSize) {
        QX_THROW(exception::FileReadFailed);
    }
    ReadExactly(descriptor_, localOffset, kLocalSize, local_);
    if (Little(local_.data(), 4) != kLocalSignature) {
        QX_THROW(exception::FileReadFailed);
    }
    const std::size_t nameLength = static_cast<std::size_t>(Little(local_.data() + 26, 2));
    if (end_ - localOffset - kLocalSize < nameLength) {
        QX_THROW(exception::FileReadFailed);
    }
    ReadExactly(descriptor_, localOffset + kLocalSize, nameLength, local_);
    return NString(reinterpret_cast<const char*>(local_.data()),
                   NumericCast<std::uint32_t>(nameLength));
}

namespace {

std::uint64_t NameHash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

} // namespace

MemberIndex::MemberIndex(const WString& path) : directory_(path) {
    ArchiveMember member;
    for (std::uint64_t order = 0; directory_.Next(member); ++order) {
        members_.emplace(NameHash(std::string_view(member.name.Data(), member.name.Size())),
                         Member{member.size, member.localOffset, order});
    }
}

std::optional<std::uint64_t> MemberIndex::Find(std::string_view name) {
    const auto [first, last] = members_.equal_range(NameHash(name));
    // The first member stored under the name, as a reader that lists them in order finds it.
    const Member* found = nullptr;
    for (auto candidate = first; candidate != last; ++candidate) {
        if (found != nullptr && candidate->second.order > found->order) {
            continue;
        }
        const NString stored = directory_.LocalName(candidate->second.localOffset);
        if (std::string_view(stored.Data(), stored.Size()) == name) {
            found = &candidate->second;
        }
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    return found->size;
}

ArchiveMembers::ArchiveMembers(const WString& path) : ArchiveMembers(OpenArchive(path)) {}

ArchiveMembers::ArchiveMembers(UniqueDescriptor archive)
    : ArchiveMembers(OpenArchive(std::move(archive))) {}

ArchiveMembers::ArchiveMembers(struct zip* archive) : archive_(archive) {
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
    const std::optional<std::uint64_t> index = IndexOf(name);
    if (!index) {
        return std::nullopt;
    }
    return SizeAt(*index, name);
}

std::optional<std::uint64_t> ArchiveMembers::IndexOf(std::string_view name) {
    if (namesConverted_) {
        const auto found = storedNames_.find(name);
        if (found == storedNames_.end()) {
            return std::nullopt;
        }
        return found->second;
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
    return static_cast<std::uint64_t>(index);
}

bool ArchiveMembers::Read(std::string_view name,
                          const std::function<void(std::string_view)>& sink) {
    const std::optional<std::uint64_t> index = IndexOf(name);
    if (!index) {
        return false;
    }
    const std::optional<std::uint64_t> size = SizeAt(*index, name);
    if (!size) {
        return false;
    }
    struct FileCloser {
        void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
    };
    const std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, *index, 0));
    if (!file) {
        QX_THROW(exception::FileReadFailed);
    }
    std::vector<char> buffer(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        // libzip checks the CRC when the member's end is reached and fails the read then.
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            QX_THROW(exception::FileReadFailed);
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(got);
        if (total > *size) {
            QX_THROW(exception::FileReadFailed);
        }
        sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (total != *size) {
        QX_THROW(exception::FileReadFailed);
    }
    return true;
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
    return ArchiveMembers(path).List();
}

std::vector<ArchiveMember> ArchiveMembers::List() {
    zip_t* const archive = archive_;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        QX_THROW(exception::FileReadFailed);
    }
    std::vector<ArchiveMember> members;
    members.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t member;
        zip_stat_init(&member);
        // Raw names: the bytes zip stored, not a guess at their character set.
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &member) != 0 ||
            (member.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE)) != (ZIP_STAT_NAME | ZIP_STAT_SIZE)) {
            QX_THROW(exception::FileReadFailed);
        }
        const auto index = static_cast<zip_uint64_t>(i);
        ArchiveMember listed{
            NString(member.name, NumericCast<std::uint32_t>(std::strlen(member.name))),
            member.size};
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            listed.mode = attributes >> 16;
        }
        listed.mtimeSeconds = (member.valid & ZIP_STAT_MTIME) != 0 ? member.mtime : 0;
        // The extended time stamp ("UT") holds the time in UTC, where the MS-DOS one has no zone.
        zip_uint16_t length = 0;
        const zip_uint8_t* field = zip_file_extra_field_get_by_id(
            archive, index, kExtendedTimeStamp, 0, &length, ZIP_FL_CENTRAL);
        if (field != nullptr && length >= 5 && (field[0] & 1) != 0) {
            listed.mtimeSeconds = static_cast<std::int32_t>(Little(field + 1, 4));
        }
        members.push_back(std::move(listed));
    }
    return members;
}

} // namespace qx::dsc::osdep
