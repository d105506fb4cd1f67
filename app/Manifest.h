#pragma once

// The manifest every backup archive carries: which original path each member came from, what it
// was (a store directory and what it holds, a configured file or link) with its mode, owner,
// group and time, and the services the run stopped. A restore trusts nothing else.
//
// Text, one record a line, fields separated by one blank, names escaped so that any byte string
// survives ("\xNN" for every byte outside "!".."~" and for "\" itself):
//
//   resetqxconfig-manifest 1
//   service UNIT
//   KIND MODE UID GID MTIME SIZE MEMBER ORIGINAL [TARGET]
//   ...
//   end RECORDS
//
// KIND is "store", "file" or "link" for an item (a store directory, a configured file, a
// configured link), "store-dir", "store-file" or "store-link" for an entry inside the store
// directory listed last before it. MODE is st_mode in octal (type bits included), MTIME seconds
// "." nine digits of nanoseconds, SIZE a file's size or a link target's length (0 for a
// directory), MEMBER the archive member name (a directory's ends in "/"), ORIGINAL the absolute
// original path, TARGET a link's target. "end" counts the records before it (services
// included): a manifest without it is incomplete.

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

/// The member name of the manifest inside every archive; reserved before anything is copied, so
/// that a configured file of that name takes the identifier prefix instead.
inline constexpr char kManifestMember[] = ".resetqxconfig-manifest";
/// The manifest's first line.
inline constexpr char kManifestHeader[] = "resetqxconfig-manifest 1";

/// What a record keeps of the file it describes, as the file system reported it.
struct RecordedStatus {
    /// st_mode, type bits included.
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t mtimeSeconds = 0;
    std::uint32_t mtimeNanoseconds = 0;
    /// A regular file's size, a link's target length.
    std::uint64_t size = 0;
};

/// One backed-up entry: its status (a directory's size 0) and its names.
struct ManifestRecord : RecordedStatus {
    enum class Kind { Store, File, Link, StoreDirectory, StoreFile, StoreLink };
    Kind kind = Kind::File;
    /// The archive member's name, bytes; a directory's ends in "/".
    std::string member;
    /// The absolute original path, bytes, without a trailing "/".
    std::string original;
    /// A link's target, bytes; empty for anything else.
    std::string target;

    /// True for the kinds that stand for a whole item (store, file, link).
    bool IsItem() const noexcept {
        return kind == Kind::Store || kind == Kind::File || kind == Kind::Link;
    }
};

/// A record of `kind` with the mode, owner, group, time and size of `status` (size 0 for a
/// directory); the names are left to the caller.
ManifestRecord RecordOf(ManifestRecord::Kind kind, const RecordedStatus& status);

/// A manifest that cannot be read: what is wrong and on which line.
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where a path handed to IsPlainPath starts.
enum class PathStart { Root, Relative };
/// Whether IsPlainPath takes one trailing "/" (a directory's member name).
enum class TrailingSlash { Refused, Allowed };

/// Whether `path` is made of non-empty components other than "." and "..", starting with "/"
/// (PathStart::Root, and more than "/" alone) or not (PathStart::Relative), with one trailing "/"
/// only where allowed: a path that cannot lead anywhere but below where it is joined.
bool IsPlainPath(std::string_view path, PathStart start, TrailingSlash slash);

/// `bytes` with every byte outside "!".."~" and every "\" written as "\xNN" (lower-case hex).
std::string EscapeManifestField(std::string_view bytes);
/// The bytes EscapeManifestField wrote; throws ManifestError for a malformed escape.
std::string UnescapeManifestField(std::string_view field);

/// The keyword of `kind` ("store", "store-file" ...).
std::string_view ManifestKindName(ManifestRecord::Kind kind);

/// Writes a manifest line by line through `write` (which throws on failure).
class ManifestWriter {
public:
    /// Writes the header line.
    explicit ManifestWriter(std::function<void(std::string_view)> write);
    /// Records a service the run stopped; services come before the records.
    void AddService(std::string_view unit);
    /// Records one entry.
    void Add(const ManifestRecord& record);
    /// Writes the end line; nothing may be added afterwards.
    void Finish();

private:
    std::function<void(std::string_view)> write_;
    std::uint64_t records_ = 0;
    std::string line_;
};

/// A whole manifest as read back.
struct Manifest {
    std::vector<std::string> services;
    std::vector<ManifestRecord> records;

    /// How many items (store directories, configured files and links) it records.
    std::size_t ItemCount() const noexcept;
};

/// The largest manifest read (bytes). A reset records one line per entry, some 110 bytes for the
/// paths of a real store: the 100,000-entry store of the benchmarks makes 11 MB, and 64 MiB holds
/// about 600,000 entries, more than any store this program backs up. The records read take two
/// to three times their text in memory (a manifest at 256 MiB took 1.7 GB to be refused), so the
/// bound also keeps a damaged archive from exhausting memory.
inline constexpr std::uint64_t kManifestLimit = 64ull * 1024 * 1024;

/// Parses manifest text handed over in pieces of any size, one line at a time, holding no more
/// of the text than the line being read. Throws ManifestError (naming the line) for a wrong
/// header or version, a malformed or unknown line, an entry outside the store item before it (its
/// member or original not below the item's), a relative or non-normal original path or member
/// ("." or ".." components, empty components), or a missing or wrong end line (at Finish).
class ManifestParser {
public:
    ManifestParser();
    /// Parses the lines `piece` completes; throws ManifestError.
    void Feed(std::string_view piece);
    /// The whole manifest; throws ManifestError when it is incomplete. Called once.
    Manifest Finish();

private:
    void Line(std::string_view line);

    Manifest manifest_;
    std::string partial_;
    std::vector<std::string_view> fields_;
    std::size_t lineNumber_ = 0;
    std::uint64_t records_ = 0;
    bool ended_ = false;
    // The store item the entries that follow belong to (an index: the records grow).
    std::size_t storeIndex_ = static_cast<std::size_t>(-1);
};

/// Parses manifest text whole, as ManifestParser does.
Manifest ParseManifest(std::string_view text);

namespace qx::dsc::osdep {
class ArchiveMembers;
}

/// The manifest of the open archive `members`; nothing when it has none (an archive made before
/// archives carried one). Read as it inflates, never more than kManifestLimit bytes. Throws
/// FileReadFailed when the archive cannot be read (a damaged one), ManifestError when its
/// manifest is damaged or larger than kManifestLimit.
std::optional<Manifest> ReadArchiveManifest(qx::dsc::osdep::ArchiveMembers& members);

/// The manifest of the archive `archive`, opened by path (a link at its name is not followed);
/// throws PosixError when it cannot be opened, and as the overload above.
std::optional<Manifest> ReadArchiveManifest(const qx::dsc::WString& archive);
