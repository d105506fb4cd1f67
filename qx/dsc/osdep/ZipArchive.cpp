/*
 * Reads ZIP archives in two ways. CentralDirectory parses the end record and the central directory
 * itself, using pread on one descriptor; it yields members in stored order and checks each local
 * header's name, and MemberIndex builds a hash lookup on top of it. ArchiveMembers wraps libzip
 * around a DescriptorSource, which serves libzip's reads by pread through a read-ahead buffer, and
 * opens the archive with consistency checks. It finds members by their raw stored names, streams
 * their contents to a sink while checking the length, and lists names, sizes, modes and times.
 * Format and read failures surface as FileReadFailed.
 */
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
    // O_NOFOLLOW makes the open fail on a link in the last component, O_NONBLOCK keeps a FIFO from
    // blocking it, and the fstat below rejects anything that is not a regular file.
    const NString native = ToNativeName(path);
    const int descriptor = RetryOnEintr([&] {
        return ::open(native.Data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (descriptor == -1) {
        QX_THROW(PosixError, "open", native);
    }
    struct stat info {};
    // An entry that is not a regular file is reported as EINVAL. The descriptor is closed before
    // the throw because the caller never receives it.
    if (::fstat(descriptor, &info) == -1 || !S_ISREG(info.st_mode)) {
        const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(descriptor);
        errno = error;
        QX_THROW(PosixError, "fstat", native);
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return descriptor;
}

// Assembles `count` bytes as a little-endian number, starting from the last byte: {0x34, 0x12}
// with a count of 2 gives 0x1234. Every number in the ZIP records is read this way.
std::uint64_t Little(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The signatures and fixed sizes of the ZIP records read below. The sizes leave out the variable
// name, extra and comment parts that follow a header.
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
// kChunk is both the read-ahead for the central directory and the buffer size for member contents.
// kLocalReadAhead is how much Next reads at once for local headers.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kLocalReadAhead = 256 * 1024;
// The extra-field id of the extended time stamp that List looks up.
constexpr zip_uint16_t kExtendedTimeStamp = 0x5455;

// Reads exactly `length` bytes at `offset` of `descriptor` into `buffer` (resized to fit);
// throws FileReadFailed when the file is shorter or cannot be read.
void ReadExactly(int descriptor, std::uint64_t offset, std::size_t length,
                 std::vector<unsigned char>& buffer) {
    // pread leaves the file position alone, so the one descriptor can be read at any offset
    // without seeking. A return of 0 means the file ended before `length` bytes and is treated
    // like an error.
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

// Reads of the archive for libzip: every read a pread of the one descriptor at the position libzip
// asked for, through a read-ahead buffer. libzip's own file source goes through stdio, which costs
// three lseeks and a 4 KiB read per member and per local header it checks.
class DescriptorSource {
public:
    // Owns the descriptor and reports the size and modification time to libzip on ZIP_SOURCE_STAT.
    // The error record is initialised before libzip can ask for it and finished in the destructor.
    DescriptorSource(UniqueDescriptor descriptor, std::uint64_t size, time_t modified)
        : descriptor_(std::move(descriptor)), size_(size), modified_(modified) {
        zip_error_init(&error_);
    }
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;
    ~DescriptorSource() { zip_error_fini(&error_); }

    // The plain function libzip calls; `state` is the DescriptorSource that was given to
    // zip_source_function_create.
    static zip_int64_t Callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        return static_cast<DescriptorSource*>(state)->Handle(data, length, command);
    }

private:
    // Big enough that the local headers of small members come in one read for many.
    static constexpr std::size_t kReadAhead = 256 * 1024;

    zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        // Opening restarts at offset 0. The buffer is kept, since bufferOffset_ still says which
        // bytes it holds.
        case ZIP_SOURCE_OPEN:
            position_ = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return Read(static_cast<unsigned char*>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // libzip passes a zip_stat_t to fill; a buffer shorter than that is refused with
            // ZIP_ER_INVAL.
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&error_, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = size_;
            stat->mtime = modified_;
            stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        // libzip fetches, through here, the last error that another command set in error_.
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SEEK: {
            // zip_source_seek_compute_offset reads libzip's seek request from `data`, checks the
            // target against the file size and sets error_ when it fails. Seeking moves only
            // position_, because every read is a pread at position_.
            const zip_int64_t to =
                zip_source_seek_compute_offset(position_, size_, data, length, &error_);
            if (to < 0) {
                return -1;
            }
            position_ = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(position_);
        case ZIP_SOURCE_FREE:
            // libzip owns the source once it is created and sends FREE when it frees it, so the
            // object deletes itself here; it must therefore have been made with new.
            delete this;
            return 0;
        case ZIP_SOURCE_ACCEPT_EMPTY:
            // An empty file is no archive (libzip would take it for a new, empty one).
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // Seekable lets libzip jump straight to the central directory at the file's end.
            // ACCEPT_EMPTY is listed so that libzip asks, and the answer of 0 turns an empty file
            // away.
            return ZIP_SOURCE_SUPPORTS_SEEKABLE |
                   ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
        // Writing commands and any other commands are not supported.
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    // Up to `length` bytes from the current position (fewer only at the file's end).
    zip_int64_t Read(unsigned char* data, zip_uint64_t length) {
        // The count is returned as a zip_int64_t, so one call never reports more than INT64_MAX
        // bytes.
        length = std::min<zip_uint64_t>(length, INT64_MAX);
        zip_uint64_t done = 0;
        while (done < length) {
            // A read is served from the buffer while position_ falls inside it. With 256 KiB held
            // from offset 1000, a 100-byte read at 1050 copies buffer bytes 50 to 149 without a
            // system call.
            if (position_ >= bufferOffset_ && position_ < bufferOffset_ + buffer_.size()) {
                const std::size_t at = static_cast<std::size_t>(position_ - bufferOffset_);
                const std::size_t count = static_cast<std::size_t>(
                    std::min<zip_uint64_t>(length - done, buffer_.size() - at));
                std::memcpy(data + done, buffer_.data() + at, count);
                done += count;
                position_ += count;
                continue;
            }
            // A request of at least kReadAhead bytes goes by pread straight into libzip's memory.
            // A smaller one refills the buffer with kReadAhead bytes from position_, and the loop
            // then copies from the buffer.
            const zip_uint64_t wanted = length - done;
            const bool direct = wanted >= kReadAhead;
            unsigned char* into = data + done;
            std::size_t asked = static_cast<std::size_t>(wanted);
            if (!direct) {
                buffer_.resize(kReadAhead);
                into = buffer_.data();
                asked = kReadAhead;
            }
            const ssize_t got = RetryOnEintr([&] {
                return ::pread(descriptor_.Get(), into, asked, static_cast<off_t>(position_));
            });
            // On a read error the buffer is emptied, so no stale contents are served later; libzip
            // gets -1, with errno kept in error_.
            if (got < 0) {
                zip_error_set(&error_, ZIP_ER_READ, errno);
                buffer_.clear();
                return -1;
            }
            // The buffer is cut to what pread returned, so near the file's end it holds fewer than
            // kReadAhead bytes. A return of 0 at the end ends the loop, and the bytes done so far
            // are returned, possibly 0.
            if (!direct) {
                buffer_.resize(static_cast<std::size_t>(got));
                bufferOffset_ = position_;
            } else {
                done += static_cast<zip_uint64_t>(got);
                position_ += static_cast<zip_uint64_t>(got);
            }
            if (got == 0) {
                break;
            }
        }
        return static_cast<zip_int64_t>(done);
    }

    // position_ is where the next read starts; buffer_ holds the file's bytes from bufferOffset_
    // on.
    UniqueDescriptor descriptor_;
    std::uint64_t size_;
    time_t modified_;
    std::uint64_t position_ = 0;
    std::vector<unsigned char> buffer_;
    std::uint64_t bufferOffset_ = 0;
    zip_error_t error_;
};

// Opens the archive held by `descriptor` (a regular file; taken over, closed with the archive).
zip_t* OpenArchive(UniqueDescriptor descriptor) {
    // A descriptor that is not open is reported as EBADF through PosixError.
    if (!descriptor.IsOpen()) {
        errno = EBADF;
        QX_THROW(PosixError);
    }
    // The size and modification time are taken once, here, for ZIP_SOURCE_STAT to report.
    struct stat info {};
    if (::fstat(descriptor.Get(), &info) != 0) {
        QX_THROW(exception::FileReadFailed);
    }
    zip_error_t error;
    zip_error_init(&error);
    // The state is made with new because libzip deletes it through ZIP_SOURCE_FREE. Only when no
    // source could be made is it still owned here and deleted by hand.
    auto* state = new DescriptorSource(std::move(descriptor),
                                       static_cast<std::uint64_t>(info.st_size), info.st_mtime);
    zip_source_t* source = zip_source_function_create(&DescriptorSource::Callback, state, &error);
    if (source == nullptr) {
        delete state;
        zip_error_fini(&error);
        QX_THROW(exception::FileReadFailed);
    }
    // ZIP_CHECKCONS checks every local header against the central directory before any member
    // is read, and refuses a name stored twice.
    zip_t* opened = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (opened == nullptr) {
        // A failed zip_open_from_source leaves the source to the caller. Freeing it deletes the
        // state, which closes the descriptor.
        zip_source_free(source);
        QX_THROW(exception::FileReadFailed);
    }
    return opened;
}

// Opens `path` for reading, checking the archive's consistency; throws as ListArchive.
zip_t* OpenArchive(const WString& path) {
    // The size is not used here, because OpenArchive takes it again from fstat.
    std::uint64_t size = 0;
    return OpenArchive(UniqueDescriptor(OpenRegularFile(path, size)));
}

} // namespace

CentralDirectory::CentralDirectory(const WString& path) {
    // Set here: a member initialiser would run after the size was stored.
    descriptor_ = OpenRegularFile(path, fileSize_);
    // The descriptor is a plain int, and a throwing constructor runs no destructor, so every
    // failure below closes the descriptor before passing the exception on.
    try {
        // The end record closes the file, after a comment of at most 65,535 bytes.
        const std::uint64_t tail = std::min<std::uint64_t>(fileSize_, kEndSize + 65535);
        if (tail < kEndSize) {
            QX_THROW(exception::FileReadFailed);
        }
        // The last `tail` bytes are read in one piece. tail covers the 22-byte record plus the
        // longest possible comment, or the whole file when it is smaller.
        const unsigned char* bytes = Bytes(fileSize_ - tail, static_cast<std::size_t>(tail));
        // Searches backwards from the last offset where a record can start. A signature is
        // accepted only where the comment length at byte 20 makes the record end exactly at the
        // file's end. For a 100-byte file with no comment, the first candidate is 78, since 78 +
        // 22 + 0 = 100.
        std::uint64_t at = tail - kEndSize + 1;
        bool found = false;
        while (!found && at-- > 0) {
            found = Little(bytes + at, 4) == kEndSignature &&
                    at + kEndSize + Little(bytes + at + 20, 2) == tail;
        }
        if (!found) {
            QX_THROW(exception::FileReadFailed);
        }
        // Bytes 10, 12 and 16 of the end record hold the total member count, the directory's size
        // and its starting offset.
        const std::uint64_t endOffset = fileSize_ - tail + at;
        entries_ = Little(bytes + at + 10, 2);
        std::uint64_t size = Little(bytes + at + 12, 4);
        std::uint64_t offset = Little(bytes + at + 16, 4);
        std::uint64_t directoryEnd = endOffset;
        // A ZIP64 locator, when present, sits right before the end record. Its bytes 8 to 15 give
        // the offset of the ZIP64 end record, which is also where the central directory must stop.
        if (endOffset >= kEnd64LocatorSize) {
            const unsigned char* locator = Bytes(endOffset - kEnd64LocatorSize, kEnd64LocatorSize);
            if (Little(locator, 4) == kEnd64LocatorSignature) {
                directoryEnd = Little(locator + 8, 8);
                // The 56-byte ZIP64 end record must fit whole between its offset and the locator;
                // otherwise the archive is refused.
                if (directoryEnd > endOffset - kEnd64LocatorSize ||
                    endOffset - kEnd64LocatorSize - directoryEnd < kEnd64Size) {
                    QX_THROW(exception::FileReadFailed);
                }
                const unsigned char* end64 = Bytes(directoryEnd, kEnd64Size);
                if (Little(end64, 4) != kEnd64Signature) {
                    QX_THROW(exception::FileReadFailed);
                }
                // The ZIP64 record's 8-byte count, size and offset replace the 16- and 32-bit
                // ones.
                entries_ = Little(end64 + 32, 8);
                size = Little(end64 + 40, 8);
                offset = Little(end64 + 48, 8);
            }
        }
        // The directory must fill exactly the space up to its end: with an offset of 1000 and the
        // end at 1500, the size must be 500.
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

// Returns a pointer into buffer_ that stays valid only until the next Bytes call. The bounds
// checks are written as subtractions, so a huge offset or length cannot wrap around.
const unsigned char* CentralDirectory::Bytes(std::uint64_t offset, std::size_t length) {
    if (offset > fileSize_ || length > fileSize_ - offset) {
        QX_THROW(exception::FileReadFailed);
    }
    // A request lying wholly inside the buffered range is served from it. Otherwise at least
    // kChunk bytes are read, never past the file's end, so that the directory's next headers
    // usually come from the same read.
    if (offset >= bufferOffset_ && offset - bufferOffset_ + length <= buffer_.size()) {
        return buffer_.data() + (offset - bufferOffset_);
    }
    // Read ahead: the central directory is read front to back.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(length, kChunk), fileSize_ - offset));
    try {
        ReadExactly(descriptor_, offset, wanted, buffer_);
    } catch (...) {
        // Clearing the buffer on failure leaves no half-filled range for the containment test to
        // accept later.
        buffer_.clear();
        throw;
    }
    bufferOffset_ = offset;
    return buffer_.data();
}

// Works like Bytes but with its own buffer, local_, so reading local headers does not evict the
// central directory held in buffer_. A readAhead of 0 reads only the bytes asked for.
const unsigned char* CentralDirectory::LocalBytes(std::uint64_t offset, std::size_t length,
                                                  std::size_t readAhead) {
    if (offset > fileSize_ || length > fileSize_ - offset) {
        QX_THROW(exception::FileReadFailed);
    }
    if (offset >= localOffset_ && offset - localOffset_ + length <= local_.size()) {
        return local_.data() + (offset - localOffset_);
    }
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(length, readAhead), fileSize_ - offset));
    try {
        ReadExactly(descriptor_, offset, wanted, local_);
    } catch (...) {
        local_.clear();
        throw;
    }
    localOffset_ = offset;
    return local_.data();
}

bool CentralDirectory::Next(ArchiveMember& member) {
    // read_ counts the members returned so far; once it reaches entries_, the directory must have
    // been used up exactly.
    if (read_ == entries_) {
        // As many members as the end record counts, and nothing else in the directory.
        if (position_ != end_) {
            QX_THROW(exception::FileReadFailed);
        }
        return false;
    }
    // The fixed header must fit before the directory's end; below, the whole header with its name,
    // extra field and comment must fit too.
    if (end_ - position_ < kCentralSize) {
        QX_THROW(exception::FileReadFailed);
    }
    const unsigned char* header = Bytes(position_, kCentralSize);
    if (Little(header, 4) != kCentralSignature) {
        QX_THROW(exception::FileReadFailed);
    }
    // In a central header, bytes 20, 24 and 42 hold the compressed size, the size and the local
    // header's offset; bytes 28, 30 and 32 hold the lengths of the name, the extra field and the
    // comment.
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
    // The header is read again at full length. The earlier pointer may no longer be valid after
    // this call, so only this one is used from here on.
    header = Bytes(position_, total);
    const unsigned char* name = header + kCentralSize;
    // Sizes and offsets too large for 32 bits are in the ZIP64 extra field, in this order.
    for (const unsigned char* extra = name + nameLength;
         extra + 4 <= name + nameLength + extraLength;) {
        // Each extra field starts with a 2-byte id and a 2-byte length, followed by its data. A
        // length that runs past the extra area is refused.
        const std::uint64_t id = Little(extra, 2);
        const std::size_t length = static_cast<std::size_t>(Little(extra + 2, 2));
        const unsigned char* field = extra + 4;
        if (field + length > name + nameLength + extraLength) {
            QX_THROW(exception::FileReadFailed);
        }
        if (id == 0x0001) {
            const unsigned char* value = field;
            // Only values stored as 0xFFFFFFFF have an 8-byte replacement, taken in the order
            // size, compressed size, offset. If only the offset is 0xFFFFFFFF, the field's first 8
            // bytes are the offset.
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
    // The name is copied out before LocalBytes runs, and position_ moves past this header before
    // the local check.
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
    // Local headers come in the order of the central directory (zip writes both so): one read
    // covers the headers of many small members.
    const unsigned char* local = LocalBytes(localOffset, kLocalSize + nameLength, kLocalReadAhead);
    // The local header plus its name must lie below end_. Its signature is at byte 0, the name
    // length at 26 and the name at 30; any difference from the central directory's name is
    // refused.
    if (Little(local, 4) != kLocalSignature || Little(local + 26, 2) != nameLength ||
        std::memcmp(local + kLocalSize, member.name.Data(), nameLength) != 0) {
        QX_THROW(exception::FileReadFailed);
    }
    return true;
}

// Reads the name from the local header at `localOffset`, checking that the header and the name lie
// below end_. The name length is read before the second LocalBytes call, which may replace the
// buffer that the first pointer points into.
NString CentralDirectory::LocalName(std::uint64_t localOffset) {
    if (localOffset >= end_ || end_ - localOffset < kLocalSize) {
        QX_THROW(exception::FileReadFailed);
    }
    // Looked up in any order: exact reads.
    const unsigned char* local = LocalBytes(localOffset, kLocalSize, 0);
    if (Little(local, 4) != kLocalSignature) {
        QX_THROW(exception::FileReadFailed);
    }
    const std::size_t nameLength = static_cast<std::size_t>(Little(local + 26, 2));
    if (end_ - localOffset - kLocalSize < nameLength) {
        QX_THROW(exception::FileReadFailed);
    }
    const unsigned char* name = LocalBytes(localOffset + kLocalSize, nameLength, 0);
    return NString(reinterpret_cast<const char*>(name), NumericCast<std::uint32_t>(nameLength));
}

namespace {

// Only a hash: different names can share a key, so Find confirms each candidate by its stored
// name.
std::uint64_t NameHash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

} // namespace

// Walks the whole central directory once, here, so a malformed directory fails construction. Every
// member, duplicates included, is stored under its name's hash with its place in the directory.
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
    // Candidates placed later than the best one found so far are skipped without reading their
    // local header. With a name stored at places 3 and 7, place 3 wins whichever candidate comes
    // first.
    for (auto candidate = first; candidate != last; ++candidate) {
        if (found != nullptr && candidate->second.order > found->order) {
            continue;
        }
        // The comparison uses the local header's name, which Next has already checked against the
        // central directory's.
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

// Takes ownership of `archive`. Since this constructor can throw, it discards the archive itself
// on each failure.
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
        // A missing name counts as converted. That moves lookups to the stored-name table, and the
        // null check there then fails the open.
        namesConverted_ =
            decoded == nullptr || stored == nullptr || std::strcmp(decoded, stored) != 0;
    }
    if (!namesConverted_) {
        return;
    }
    try {
        // The table is built only when some name was converted; otherwise lookups go to
        // zip_name_locate.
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

// A member is found only when its raw stored name equals `name` byte for byte; the result is its
// uncompressed size.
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
    // The copy supplies the terminating NUL that zip_name_locate needs.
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
    // The size recorded for the member bounds the contents read below.
    const std::optional<std::uint64_t> size = SizeAt(*index, name);
    if (!size) {
        return false;
    }
    struct FileCloser {
        void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
    };
    // The unique_ptr closes the member on every exit, whether by return or by throw.
    const std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_, *index, 0));
    if (!file) {
        QX_THROW(exception::FileReadFailed);
    }
    // One buffer for every member: a restore reads thousands of small ones.
    std::vector<char>& buffer = chunk_;
    // Each chunk of up to 64 KiB goes to the sink as soon as it is read, so the sink may already
    // have taken part of a member when a later check throws.
    buffer.resize(kChunk);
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
        // Bytes beyond the recorded size fail before they reach the sink; too few bytes fail once
        // the end is reached.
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

// Stats the member with raw names and returns nothing when its stored name differs from `name`, so
// a match on a decoded name is not taken for the member.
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

// Returns one entry per member, in directory order, with the raw name and size, plus the mode and
// time as far as they are recorded.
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
        // For members made on Unix, the high 16 bits of the external attributes are the file mode;
        // other members leave mode as constructed.
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            listed.mode = attributes >> 16;
        }
        // libzip's mtime comes from the MS-DOS date and time; 0 when libzip has none.
        listed.mtimeSeconds = (member.valid & ZIP_STAT_MTIME) != 0 ? member.mtime : 0;
        // The extended time stamp ("UT") holds the time in UTC, where the MS-DOS one has no zone.
        zip_uint16_t length = 0;
        const zip_uint8_t* field = zip_file_extra_field_get_by_id(
            archive, index, kExtendedTimeStamp, 0, &length, ZIP_FL_CENTRAL);
        // Bit 0 of the flags byte says that a modification time follows, as 4 little-endian bytes
        // of seconds since 1970. Read as a signed 32-bit value, times before 1970 come out
        // negative.
        if (field != nullptr && length >= 5 && (field[0] & 1) != 0) {
            listed.mtimeSeconds = static_cast<std::int32_t>(Little(field + 1, 4));
        }
        members.push_back(std::move(listed));
    }
    return members;
}

} // namespace qx::dsc::osdep
