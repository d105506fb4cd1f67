#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip;

namespace qx::dsc::osdep {

/// One member as an archive's central directory lists it.
struct ArchiveMember {
    /// The stored name, byte for byte; a directory's ends in "/".
    NString name;
    /// The uncompressed size (a link's target length).
    std::uint64_t size = 0;
    /// ListArchive only: st_mode (type bits included) from the external attributes of a member
    /// made on Unix, 0 for one made elsewhere.
    std::uint32_t mode = 0;
    /// ListArchive only: the modification time in seconds since the Unix epoch, from the
    /// extended time-stamp field when the member has one, else its MS-DOS time read as local time.
    std::int64_t mtimeSeconds = 0;
    /// Where its local header starts in the file (CentralDirectory only).
    std::uint64_t localOffset = 0;
};

/// The members the central directory of the zip archive `path` lists, in their stored order. The
/// archive must be a regular file (a link at its name is not followed). Throws PosixError when it
/// cannot be opened or is no regular file, FileReadFailed when it is no readable zip archive.
std::vector<ArchiveMember> ListArchive(const WString& path);

/// Reads the central directory of the zip archive `path` member by member, in its stored order,
/// holding one member at a time; each member's local header is checked against it. The archive
/// must be a regular file (a link at its name is not followed). Opening throws PosixError when it
/// cannot be opened or is no regular file, FileReadFailed when it has no readable end record.
class CentralDirectory {
public:
    explicit CentralDirectory(const WString& path);
    CentralDirectory(const CentralDirectory&) = delete;
    CentralDirectory& operator=(const CentralDirectory&) = delete;
    ~CentralDirectory();

    /// The next member in `member`; false after the last one. Throws FileReadFailed when the
    /// archive is malformed or cannot be read, std::bad_alloc.
    bool Next(ArchiveMember& member);

    /// The name stored in the local header at `localOffset` (a member's ArchiveMember::
    /// localOffset). Throws FileReadFailed when there is no local header there.
    NString LocalName(std::uint64_t localOffset);

private:
    // Bytes [offset, offset + length) of the file, buffered; throws FileReadFailed when short.
    const unsigned char* Bytes(std::uint64_t offset, std::size_t length);
    // The same for local headers, through a buffer of their own; a read that must be made reads
    // at least `readAhead` bytes (short at the file's end).
    const unsigned char* LocalBytes(std::uint64_t offset, std::size_t length,
                                    std::size_t readAhead);

    int descriptor_ = -1;
    std::uint64_t fileSize_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t read_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
    std::vector<unsigned char> buffer_;
    std::uint64_t bufferOffset_ = 0;
    std::vector<unsigned char> local_;
    std::uint64_t localOffset_ = 0;
};

/// The members of the zip archive `path` found by their exact stored names, holding a hash, the
/// size and the local header's place of each member but none of the names: a name is compared
/// with the one its local header carries. Opening reads the whole central directory (checking it
/// as CentralDirectory does) and throws as it does.
class MemberIndex {
public:
    explicit MemberIndex(const WString& path);

    /// The uncompressed size of the first member stored under exactly `name`, nothing when there
    /// is none. Throws FileReadFailed when the archive cannot be read.
    std::optional<std::uint64_t> Find(std::string_view name);

private:
    struct Member {
        std::uint64_t size;
        std::uint64_t localOffset;
        std::uint64_t order;
    };
    CentralDirectory directory_;
    std::unordered_multimap<std::uint64_t, Member> members_;
};

/// The zip archive `path` opened to look its members up by name, without a copy of its member
/// list: names are found through the index the reader builds anyway. Every read goes to the one
/// file opened at construction, whatever stands at its path later. An archive that stores one
/// name for two members is refused (zip tools disagree on which one counts). Opening throws as
/// ListArchive does.
class ArchiveMembers {
public:
    explicit ArchiveMembers(const WString& path);
    /// Reads the archive open as `archive` (a regular file; taken over). Throws FileReadFailed
    /// when it is no readable zip archive, PosixError when no descriptor is held.
    explicit ArchiveMembers(UniqueDescriptor archive);
    ArchiveMembers(const ArchiveMembers&) = delete;
    ArchiveMembers& operator=(const ArchiveMembers&) = delete;
    ~ArchiveMembers();

    /// The uncompressed size of the first member stored under exactly the bytes `name` (a
    /// directory's name ends in "/"), nothing when there is none. Throws FileReadFailed when a
    /// member cannot be read, std::bad_alloc.
    std::optional<std::uint64_t> Find(std::string_view name);

    /// Hands the content of the first member stored under exactly `name` to `sink`, in pieces of
    /// at most 64 KiB; false (nothing handed) when there is none. Throws FileReadFailed when the
    /// member cannot be read or its checksum or size is wrong (pieces already handed were then
    /// not the whole content), and what `sink` throws.
    bool Read(std::string_view name, const std::function<void(std::string_view)>& sink);

    /// Every member as ListArchive lists it. Throws FileReadFailed, std::bad_alloc.
    std::vector<ArchiveMember> List();

private:
    // Takes over the opened `archive`.
    explicit ArchiveMembers(struct zip* archive);
    std::optional<std::uint64_t> IndexOf(std::string_view name);
    std::optional<std::uint64_t> SizeAt(std::uint64_t index, std::string_view name);

    struct zip* archive_ = nullptr;
    /// Set when the reader indexed some names converted from another character set: those are
    /// then found through the stored bytes, kept here.
    std::unordered_map<std::string_view, std::uint64_t> storedNames_;
    bool namesConverted_ = false;
    std::string key_;
    std::vector<char> chunk_;
};

} // namespace qx::dsc::osdep
