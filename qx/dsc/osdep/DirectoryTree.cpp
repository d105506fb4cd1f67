#include "qx/dsc/osdep/DirectoryTree.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/TreeWriter.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qx::dsc::osdep {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Owns one directory stream (and the descriptor fdopendir took over).
class UniqueDirectory {
public:
    UniqueDirectory() noexcept = default;
    explicit UniqueDirectory(DIR* stream) noexcept : stream_(stream) {}
    UniqueDirectory(UniqueDirectory&& other) noexcept : stream_(other.Release()) {}
    UniqueDirectory& operator=(UniqueDirectory&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueDirectory(const UniqueDirectory&) = delete;
    UniqueDirectory& operator=(const UniqueDirectory&) = delete;
    ~UniqueDirectory() { Reset(); }

    DIR* Get() const noexcept { return stream_; }
    DIR* Release() noexcept { return std::exchange(stream_, nullptr); }
    void Reset(DIR* stream = nullptr) noexcept {
        DIR* old = std::exchange(stream_, stream);
        if (old != nullptr) {
            const int saved = errno;
            (void)::closedir(old);
            errno = saved;
        }
    }

private:
    DIR* stream_ = nullptr;
};

// Errors of the walk itself, beyond what a system call reports.
enum class WalkError { None, Changed, Moved };

const char* WalkErrorText(WalkError error) {
    switch (error) {
    case WalkError::Changed:
        return "Replaced while being copied";
    case WalkError::Moved:
        return "The tree was moved during the walk";
    case WalkError::None:
        break;
    }
    return "";
}

// The moved-tree error as an errno value, for the walks that throw PosixError.
constexpr int kMovedError = ESTALE;

// An absolute path split into the directory that holds its last component and that component.
struct SplitPath {
    std::string whole;
    std::string parent;
    std::string name;
};

enum class SplitRule { RelativeIsInvalid, RelativeIsNonexistent };

SplitPath Split(const WString& path, SplitRule rule) {
    const NString native = ToNativeName(path);
    std::string whole(native.Data(), native.Size());
    if (whole.empty() || whole.front() != '/') {
        if (rule == SplitRule::RelativeIsNonexistent) {
            QX_THROW(exception::NonexistentException);
        }
        QX_THROW(exception::InvalidArgument);
    }
    while (whole.size() > 1 && whole.back() == '/') {
        whole.pop_back();
    }
    const std::size_t slash = whole.rfind('/');
    SplitPath split{whole, slash == 0 ? std::string("/") : whole.substr(0, slash),
                    whole.substr(slash + 1)};
    // "/", "." and ".." name no entry of a parent that could be copied or removed.
    if (split.name.empty() || split.name == "." || split.name == "..") {
        QX_THROW(exception::InvalidArgument);
    }
    return split;
}

WString Wide(const std::string& bytes) {
    return FromNativeName(bytes.data(), bytes.size());
}

struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// Reads the names in `directory` (without "." and "..") through a stream of its own, closed
// again before returning. 0 or the errno value.
int ReadEntries(int directory, std::vector<Entry>& entries) {
    entries.clear();
    UniqueDescriptor own(RetryOnEintr([&] { return ::openat(directory, ".", kDirectoryFlags); }));
    if (own.Get() < 0) {
        return errno;
    }
    UniqueDirectory stream(::fdopendir(own.Get()));
    if (stream.Get() == nullptr) {
        return errno;
    }
    (void)own.Release();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.Get());
        if (entry == nullptr) {
            return errno;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        entries.push_back(Entry{entry->d_name, entry->d_type});
    }
}

int StatAt(int directory, const std::string& name, struct stat& info) {
    return RetryOnEintr(
        [&] { return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); });
}

bool SameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the directory `name` in `parent` without following a link; `opened` and `info` get it.
// When `expected` is given, the directory must be the one it describes (WalkError::Changed
// otherwise). On failure `opened` is left alone and errno (or `walkError`) tells why.
bool OpenChild(int parent, const std::string& name, const struct stat* expected,
               UniqueDescriptor& opened, struct stat& info, WalkError& walkError) {
    walkError = WalkError::None;
    UniqueDescriptor child(
        RetryOnEintr([&] { return ::openat(parent, name.c_str(), kDirectoryFlags); }));
    if (child.Get() < 0) {
        return false;
    }
    struct stat seen {};
    if (::fstat(child.Get(), &seen) == -1) {
        return false;
    }
    if (expected != nullptr && !SameFile(seen, *expected)) {
        walkError = WalkError::Changed;
        return false;
    }
    opened = std::move(child);
    info = seen;
    return true;
}

// Replaces `current` by its parent when that is still the directory recorded as `parent`; a
// mismatch means the tree was moved and the walk must not go on elsewhere.
bool Ascend(UniqueDescriptor& current, const struct stat& parent) {
    UniqueDescriptor up(
        RetryOnEintr([&] { return ::openat(current.Get(), "..", kDirectoryFlags); }));
    if (up.Get() < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(up.Get(), &info) == -1) {
        return false;
    }
    if (!SameFile(info, parent)) {
        errno = kMovedError;
        return false;
    }
    current = std::move(up);
    return true;
}

UniqueDescriptor OpenParent(const std::string& path) {
    return UniqueDescriptor(
        RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

// ---- Copy ----

EntryMetadata MetadataOf(const struct stat& info) {
    EntryMetadata metadata;
    metadata.uid = info.st_uid;
    metadata.gid = info.st_gid;
    metadata.mode = info.st_mode;
    metadata.access = info.st_atim;
    metadata.modification = info.st_mtim;
    return metadata;
}

// Gives the open copy `descriptor` the owner, mode and times of `info`; 0 or the errno value.
int CopyMetadata(int descriptor, const struct stat& info) {
    return ApplyMetadata(descriptor, MetadataOf(info)).error;
}

bool KernelRefusesCopyRange(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == ENOTSUP || error == EPERM || error == ETXTBSY;
}

// Writes all of `data` to `output` at `offset`; 0 or the errno value.
int WriteAllAt(int output, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = RetryOnEintr([&] { return ::pwrite(output, data, size, offset); });
        if (written == -1) {
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return 0;
}

// Copies the rest of `input`, whose size fstat gave as `size`, to `output`; 0 or the errno value.
int CopyStream(int input, int output, off_t size) {
    bool copied = false;
    off_t total = 0;
    for (;;) {
        const ssize_t count = RetryOnEintr(
            [&] { return ::copy_file_range(input, nullptr, output, nullptr, 1U << 30, 0); });
        if (count > 0) {
            copied = true;
            total += count;
            // The size it had when opened is copied: asking again for the end of file would
            // cost one more call per file.
            if (total == size) {
                return 0;
            }
            continue;
        }
        if (count == 0 && copied) {
            return 0;
        }
        // Some file systems report an empty file through copy_file_range: read to make sure.
        if (count == -1 && !KernelRefusesCopyRange(errno)) {
            return errno;
        }
        break;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t count =
            RetryOnEintr([&] { return ::read(input, buffer.data(), buffer.size()); });
        if (count == -1) {
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        const char* data = buffer.data();
        std::size_t left = static_cast<std::size_t>(count);
        while (left > 0) {
            const ssize_t written = RetryOnEintr([&] { return ::write(output, data, left); });
            if (written == -1) {
                return errno;
            }
            if (written == 0) {
                return EIO;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

// Copies the bytes [begin, end) of `input` to the same offsets of `output`, stopping early at a
// shorter end of file; `end` becomes where the copy stopped. 0 or the errno value.
int CopyExtent(int input, int output, off_t begin, off_t& end, std::vector<char>& buffer,
               bool& useCopyRange) {
    off_t at = begin;
    while (at < end && useCopyRange) {
        off_t from = at;
        off_t to = at;
        const auto length = static_cast<std::size_t>(std::min<off_t>(end - at, off_t{1} << 30));
        const ssize_t count =
            RetryOnEintr([&] { return ::copy_file_range(input, &from, output, &to, length, 0); });
        if (count > 0) {
            at += count;
            continue;
        }
        if (count == 0) {
            end = at;
            return 0;
        }
        if (!KernelRefusesCopyRange(errno)) {
            return errno;
        }
        useCopyRange = false;
    }
    if (at < end && buffer.empty()) {
        buffer.resize(64 * 1024);
    }
    while (at < end) {
        const auto length =
            static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(buffer.size())));
        const ssize_t count =
            RetryOnEintr([&] { return ::pread(input, buffer.data(), length, at); });
        if (count == -1) {
            return errno;
        }
        if (count == 0) {
            end = at;
            return 0;
        }
        if (const int error =
                WriteAllAt(output, buffer.data(), static_cast<std::size_t>(count), at);
            error != 0) {
            return error;
        }
        at += count;
    }
    return 0;
}

// Copies `input`, opened at offset 0 and seen as `info`, to the empty `output`, leaving its holes
// unwritten; 0 or the errno value.
int CopyBytes(int input, int output, const struct stat& info) {
    // Only a file with fewer blocks than bytes can hold a hole; the others (and files of
    // pseudo file systems, which report no size) take the plain copy.
    if (info.st_size <= 0 || info.st_blocks * off_t{512} >= info.st_size) {
        return CopyStream(input, output, info.st_size);
    }
    off_t data = ::lseek(input, 0, SEEK_DATA);
    if (data == -1 && errno != ENXIO) {
        // SEEK_DATA unsupported here.
        if (::lseek(input, 0, SEEK_SET) == -1) {
            return errno;
        }
        return CopyStream(input, output, info.st_size);
    }
    std::vector<char> buffer;
    bool useCopyRange = true;
    off_t copiedEnd = 0;
    while (data != -1) {
        off_t hole = ::lseek(input, data, SEEK_HOLE);
        if (hole == -1) {
            return errno;
        }
        if (const int error = CopyExtent(input, output, data, hole, buffer, useCopyRange);
            error != 0) {
            return error;
        }
        copiedEnd = hole;
        data = ::lseek(input, hole, SEEK_DATA);
        if (data == -1 && errno != ENXIO) {
            return errno;
        }
    }
    // ENXIO: no data past the last extent. A trailing hole is made by the size alone.
    struct stat now {};
    if (::fstat(input, &now) == -1) {
        return errno;
    }
    const off_t size = std::max(now.st_size, copiedEnd);
    if (RetryOnEintr([&] { return ::ftruncate(output, size); }) == -1) {
        return errno;
    }
    return 0;
}

class TreeCopy {
public:
    TreeCopy(std::string sourceRoot, CopyReport& report, const CopyProgress* progress)
        : sourceRoot_(std::move(sourceRoot)), report_(report), progress_(progress) {}

    // Tells the caller that one more entry (of `bytes` bytes) was handled.
    void Advance(std::uint64_t bytes) {
        if (progress_ != nullptr && *progress_) {
            (*progress_)(bytes);
        }
    }

    // Copies the entry `name` of `sourceDirectory`, seen as `info`, to `name` in
    // `destinationDirectory`; directories go through Walk.
    void CopyOne(int sourceDirectory, const std::string& sourceName, const struct stat& info,
                 int destinationDirectory, const std::string& destinationName,
                 const std::string& relative) {
        Advance(S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0);
        if (S_ISREG(info.st_mode)) {
            CopyFile(sourceDirectory, sourceName, info, destinationDirectory, destinationName,
                     relative);
        } else if (S_ISLNK(info.st_mode)) {
            CopyLink(sourceDirectory, sourceName, info, destinationDirectory, destinationName,
                     relative);
        } else if (!S_ISDIR(info.st_mode)) {
            report_.skipped.push_back(Wide(PathOf(relative)));
        }
    }

    // Copies the directory `name` of `sourceDirectory` and everything below it.
    void Walk(int sourceDirectory, const std::string& sourceName, const struct stat& info,
              int destinationDirectory, const std::string& destinationName) {
        Frame root;
        if (!Enter(sourceDirectory, sourceName, info, destinationDirectory, destinationName,
                   std::string(), root)) {
            return;
        }
        stack_.push_back(std::move(root));
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            if (frame.next == frame.entries.size()) {
                if (!Leave()) {
                    return;
                }
                continue;
            }
            const Entry entry = frame.entries[frame.next++];
            const std::string relative = path_ + entry.name;
            struct stat entryInfo {};
            if (StatAt(frame.source.Get(), entry.name, entryInfo) == -1) {
                Fail(relative, errno);
                continue;
            }
            if (!S_ISDIR(entryInfo.st_mode)) {
                CopyOne(frame.source.Get(), entry.name, entryInfo, frame.destination.Get(),
                        entry.name, relative);
                continue;
            }
            Frame child;
            Advance(0);
            if (Enter(frame.source.Get(), entry.name, entryInfo, frame.destination.Get(),
                      entry.name, relative + "/", child)) {
                // Only the innermost directories stay open; the parents are reached again
                // through "..".
                frame.source.Reset();
                frame.destination.Reset();
                stack_.push_back(std::move(child));
            }
        }
    }

private:
    struct Frame {
        std::vector<Entry> entries;
        std::size_t next = 0;
        UniqueDescriptor source;
        UniqueDescriptor destination;
        struct stat sourceInfo {};
        struct stat destinationInfo {};
        // The length of its path below the copied root in path_: one path for the whole stack
        // keeps a deep tree's memory linear in its depth.
        std::size_t relativeLength = 0;
    };

    std::string PathOf(const std::string& relative) const {
        if (relative.empty()) {
            return sourceRoot_;
        }
        std::string path = sourceRoot_;
        if (path.back() != '/') {
            path += '/';
        }
        path += relative;
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        return path;
    }

    void Fail(const std::string& relative, int error) {
        report_.failures.push_back(TreeProblem{Wide(PathOf(relative)), ErrorText(error)});
    }
    void Fail(const std::string& relative, WalkError error) {
        report_.failures.push_back(TreeProblem{Wide(PathOf(relative)), WalkErrorText(error)});
    }

    // Opens the source directory, reads its names and makes its copy; false (with the failure
    // listed) when any step fails, leaving the subtree out.
    bool Enter(int sourceDirectory, const std::string& sourceName, const struct stat& info,
               int destinationDirectory, const std::string& destinationName,
               const std::string& relative, Frame& frame) {
        WalkError walkError = WalkError::None;
        struct stat opened {};
        if (!OpenChild(sourceDirectory, sourceName, &info, frame.source, opened, walkError)) {
            if (walkError != WalkError::None) {
                Fail(relative, walkError);
            } else {
                Fail(relative, errno);
            }
            return false;
        }
        if (const int error = ReadEntries(frame.source.Get(), frame.entries); error != 0) {
            Fail(relative, error);
            return false;
        }
        if (RetryOnEintr([&] {
                return ::mkdirat(destinationDirectory, destinationName.c_str(), 0700);
            }) == -1) {
            Fail(relative, errno);
            return false;
        }
        frame.destination.Reset(RetryOnEintr([&] {
            return ::openat(destinationDirectory, destinationName.c_str(), kDirectoryFlags);
        }));
        if (frame.destination.Get() < 0 ||
            ::fstat(frame.destination.Get(), &frame.destinationInfo) == -1) {
            Fail(relative, errno);
            return false;
        }
        frame.sourceInfo = info;
        frame.relativeLength = relative.size();
        path_ = relative;
        return true;
    }

    // Finishes the innermost directory and goes back to its parent; false when the walk must
    // end because the parent is no longer where it was.
    bool Leave() {
        Frame& frame = stack_.back();
        if (const int error = CopyMetadata(frame.destination.Get(), frame.sourceInfo); error != 0) {
            Fail(path_, error);
        }
        if (stack_.size() == 1) {
            stack_.pop_back();
            return true;
        }
        Frame& parent = stack_[stack_.size() - 2];
        UniqueDescriptor source = std::move(frame.source);
        UniqueDescriptor destination = std::move(frame.destination);
        const bool back =
            Ascend(source, parent.sourceInfo) && Ascend(destination, parent.destinationInfo);
        path_.resize(parent.relativeLength);
        if (!back) {
            if (errno == kMovedError) {
                Fail(path_, WalkError::Moved);
            } else {
                Fail(path_, errno);
            }
            stack_.clear();
            return false;
        }
        parent.source = std::move(source);
        parent.destination = std::move(destination);
        stack_.pop_back();
        return true;
    }

    void CopyFile(int sourceDirectory, const std::string& sourceName, const struct stat& info,
                  int destinationDirectory, const std::string& destinationName,
                  const std::string& relative) {
        UniqueDescriptor input(RetryOnEintr([&] {
            return ::openat(sourceDirectory, sourceName.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (input.Get() < 0) {
            Fail(relative, errno);
            return;
        }
        struct stat opened {};
        if (::fstat(input.Get(), &opened) == -1) {
            Fail(relative, errno);
            return;
        }
        if (!S_ISREG(opened.st_mode) || !SameFile(opened, info)) {
            Fail(relative, WalkError::Changed);
            return;
        }
        UniqueDescriptor output(RetryOnEintr([&] {
            return ::openat(destinationDirectory, destinationName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (output.Get() < 0) {
            Fail(relative, errno);
            return;
        }
        int error = CopyBytes(input.Get(), output.Get(), opened);
        if (error == 0) {
            error = CopyMetadata(output.Get(), info);
        }
        if (CloseDescriptor(output.Release()) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            // A partial copy must not pass for a backup of the file; it was created here, so
            // removing it takes nothing from anyone.
            (void)::unlinkat(destinationDirectory, destinationName.c_str(), 0);
            Fail(relative, error);
        }
    }

    void CopyLink(int sourceDirectory, const std::string& sourceName, const struct stat& info,
                  int destinationDirectory, const std::string& destinationName,
                  const std::string& relative) {
        // The size lstat reports is a hint only (0 on some file systems, or stale).
        std::vector<char> text(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 256);
        ssize_t length = 0;
        for (;;) {
            length = RetryOnEintr([&] {
                return ::readlinkat(sourceDirectory, sourceName.c_str(), text.data(), text.size());
            });
            if (length == -1) {
                Fail(relative, errno);
                return;
            }
            if (static_cast<std::size_t>(length) < text.size()) {
                break;
            }
            text.resize(text.size() * 2);
        }
        text[static_cast<std::size_t>(length)] = '\0';
        if (RetryOnEintr([&] {
                return ::symlinkat(text.data(), destinationDirectory, destinationName.c_str());
            }) == -1) {
            Fail(relative, errno);
            return;
        }
        if (const CallFailure failure =
                ApplyLinkMetadata(destinationDirectory, destinationName, MetadataOf(info))) {
            Fail(relative, failure.error);
        }
    }

    std::string sourceRoot_;
    CopyReport& report_;
    const CopyProgress* progress_;
    std::vector<Frame> stack_;
    // The innermost directory's path below the copied root, ending in "/" (empty for the root).
    std::string path_;
};

enum class SourceKind { Any, DirectoryOnly };

CopyReport Copy(const WString& source, const WString& destination, SourceKind kind,
                const CopyProgress* progress) {
    const SplitPath from = Split(source, SplitRule::RelativeIsInvalid);
    const SplitPath to = Split(destination, SplitRule::RelativeIsInvalid);
    CopyReport report;
    TreeCopy copy(from.whole, report, progress);
    const UniqueDescriptor sourceParent = OpenParent(from.parent);
    struct stat info {};
    if (sourceParent.Get() < 0 || StatAt(sourceParent.Get(), from.name, info) == -1) {
        if (kind == SourceKind::DirectoryOnly) {
            QX_THROW(exception::NonexistentException);
        }
        const int error = errno;
        report.failures.push_back(TreeProblem{source, ErrorText(error)});
        return report;
    }
    if (kind == SourceKind::DirectoryOnly && !S_ISDIR(info.st_mode)) {
        QX_THROW(exception::NonexistentException);
    }
    const UniqueDescriptor destinationParent = OpenParent(to.parent);
    if (destinationParent.Get() < 0) {
        const int error = errno;
        report.failures.push_back(TreeProblem{Wide(to.parent), ErrorText(error)});
        return report;
    }
    if (S_ISDIR(info.st_mode)) {
        copy.Walk(sourceParent.Get(), from.name, info, destinationParent.Get(), to.name);
    } else {
        copy.CopyOne(sourceParent.Get(), from.name, info, destinationParent.Get(), to.name,
                     std::string());
    }
    return report;
}

// ---- Removal ----

class TreeRemoval {
public:
    // Empties the directory `name` of `parent` depth first and removes it.
    void Remove(int parent, const std::string& name, const struct stat& info) {
        Frame root;
        if (Enter(parent, name, &info, root)) {
            stack_.push_back(std::move(root));
        }
        while (!stack_.empty()) {
            Frame& frame = stack_.back();
            if (frame.next == frame.entries.size()) {
                if (!Leave()) {
                    return;
                }
                continue;
            }
            const Entry entry = frame.entries[frame.next++];
            // d_type answers for most file systems; a directory is checked when it is opened.
            bool directory = entry.type == DT_DIR;
            struct stat entryInfo {};
            const struct stat* expected = nullptr;
            if (entry.type == DT_UNKNOWN) {
                if (StatAt(frame.directory.Get(), entry.name, entryInfo) == -1) {
                    if (errno != ENOENT) {
                        Fail(errno);
                    }
                    continue;
                }
                directory = S_ISDIR(entryInfo.st_mode);
                expected = &entryInfo;
            }
            if (!directory) {
                Unlink(frame.directory.Get(), entry.name);
                continue;
            }
            Frame child;
            if (Enter(frame.directory.Get(), entry.name, expected, child)) {
                frame.directory.Reset();
                stack_.push_back(std::move(child));
            }
        }
        // The root last, in the parent it was found in.
        if (RetryOnEintr([&] { return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR); }) == -1) {
            Fail(errno);
        }
    }

    // The first failure, 0 when everything was removed.
    int FirstError() const noexcept { return firstError_; }

private:
    struct Frame {
        std::vector<Entry> entries;
        std::size_t next = 0;
        UniqueDescriptor directory;
        struct stat info {};
        // The name in its parent, to remove it from there once empty.
        std::string name;
    };

    void Fail(int error) {
        if (firstError_ == 0) {
            firstError_ = error;
        }
    }

    void Unlink(int directory, const std::string& name) {
        if (RetryOnEintr([&] { return ::unlinkat(directory, name.c_str(), 0); }) == -1 &&
            errno != ENOENT) {
            Fail(errno);
        }
    }

    bool Enter(int parent, const std::string& name, const struct stat* expected, Frame& frame) {
        WalkError walkError = WalkError::None;
        if (!OpenChild(parent, name, expected, frame.directory, frame.info, walkError)) {
            if (walkError != WalkError::None || errno == ELOOP || errno == ENOTDIR) {
                // No directory any more: whatever took its place goes as it is.
                Unlink(parent, name);
            } else {
                Fail(errno);
            }
            return false;
        }
        if (const int error = ReadEntries(frame.directory.Get(), frame.entries); error != 0) {
            Fail(error);
            // Still entered: what could be read is removed, and the removal reports the rest.
        }
        frame.name = name;
        return true;
    }

    // Goes back to the parent of the emptied innermost directory and removes it there; false
    // when the parent is no longer where it was, which ends the removal.
    bool Leave() {
        if (stack_.size() == 1) {
            stack_.pop_back();
            return true;
        }
        Frame& frame = stack_.back();
        Frame& parent = stack_[stack_.size() - 2];
        UniqueDescriptor directory = std::move(frame.directory);
        if (!Ascend(directory, parent.info)) {
            Fail(errno);
            stack_.clear();
            return false;
        }
        const std::string name = frame.name;
        parent.directory = std::move(directory);
        stack_.pop_back();
        if (RetryOnEintr([&] {
                return ::unlinkat(parent.directory.Get(), name.c_str(), AT_REMOVEDIR);
            }) == -1) {
            Fail(errno);
        }
        return true;
    }

    std::vector<Frame> stack_;
    int firstError_ = 0;
};

} // namespace

CopyReport CopyEntry(const WString& source, const WString& destination,
                     const CopyProgress* progress) {
    return Copy(source, destination, SourceKind::Any, progress);
}

CopyReport CopyDirectoryTree(const WString& source, const WString& destination) {
    return Copy(source, destination, SourceKind::DirectoryOnly, nullptr);
}

void DeleteDirectoryTree(const WString& path) {
    const SplitPath split = Split(path, SplitRule::RelativeIsNonexistent);
    const UniqueDescriptor parent = OpenParent(split.parent);
    if (parent.Get() < 0) {
        QX_THROW(exception::NonexistentException);
    }
    DeleteDirectoryTreeAt(parent.Get(), split.name);
}

// `bytes` as a path for an error, errno left as the failed call set it: the PosixError built next
// reads it.
static NString ErrorPath(const std::string& bytes) {
    const int error = errno;
    NString path(bytes.data(), NumericCast<std::uint32_t>(bytes.size()));
    errno = error;
    return path;
}

void DeleteDirectoryTreeAt(int parent, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        QX_THROW(exception::InvalidArgument);
    }
    struct stat info {};
    if (StatAt(parent, name, info) == -1) {
        QX_THROW(exception::NonexistentException);
    }
    if (S_ISLNK(info.st_mode)) {
        if (RetryOnEintr([&] { return ::unlinkat(parent, name.c_str(), 0); }) == -1) {
            QX_THROW(PosixError, "unlinkat", ErrorPath(name));
        }
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        QX_THROW(exception::NonexistentException);
    }
    TreeRemoval removal;
    removal.Remove(parent, name, info);
    if (removal.FirstError() != 0) {
        // The first failure met inside the tree, named by the tree it was met in.
        errno = removal.FirstError();
        QX_THROW(PosixError, "unlinkat", ErrorPath(name));
    }
}

// The target of the link `name` in `directory`, whose lstat size was `sizeHint`; throws
// PosixError.
static NString ReadLinkAt(int directory, const std::string& name, std::uint64_t sizeHint) {
    std::string target(static_cast<std::size_t>(std::max<std::uint64_t>(sizeHint, 64)) + 1, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
        if (length == -1) {
            QX_THROW(PosixError, "readlinkat", ErrorPath(name));
        }
        // A target that fills the buffer may have been cut: grow and read again.
        if (static_cast<std::size_t>(length) < target.size()) {
            return NString(target.data(), NumericCast<std::uint32_t>(length));
        }
        target.resize(target.size() * 2);
    }
}

void ListTree(const WString& root, const std::function<void(const TreeEntry&)>& visit,
              ListDetail detail, std::vector<TreeProblem>* problems) {
    // Collects the current error for the entry `relative` below the root, when asked to.
    auto collect = [&](const std::string& relative) {
        if (problems == nullptr) {
            return false;
        }
        const int error = errno;
        std::string full(ToNativeName(root).Data());
        while (full.size() > 1 && full.back() == '/') {
            full.pop_back();
        }
        full += '/';
        full += relative;
        problems->push_back({FromNativeName(full.data(), full.size()), ErrorText(error)});
        return true;
    };
    const SplitPath split = Split(root, SplitRule::RelativeIsInvalid);
    struct Frame {
        std::vector<Entry> entries;
        std::size_t next = 0;
        struct stat info {};
        // The length of its path below the root in `path`.
        std::size_t relativeLength = 0;
    };
    std::vector<Frame> stack(1);
    // The innermost directory's path below the root, ending in "/" (empty for the root): one
    // path for the whole stack keeps a deep tree's memory linear in its depth.
    std::string path;
    UniqueDescriptor current;
    {
        const UniqueDescriptor parent = OpenParent(split.parent);
        struct stat info {};
        if (parent.Get() < 0 || StatAt(parent.Get(), split.name, info) == -1 ||
            !S_ISDIR(info.st_mode)) {
            QX_THROW(exception::NonexistentException);
        }
        WalkError walkError = WalkError::None;
        if (!OpenChild(parent.Get(), split.name, &info, current, stack.back().info, walkError)) {
            if (walkError != WalkError::None) {
                errno = kMovedError;
            }
            QX_THROW(PosixError, "openat", ErrorPath(split.whole));
        }
    }
    if (const int error = ReadEntries(current.Get(), stack.back().entries); error != 0) {
        errno = error;
        QX_THROW(PosixError, "readdir", ErrorPath(split.whole));
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            if (stack.size() > 1 && !Ascend(current, stack[stack.size() - 2].info)) {
                QX_THROW(PosixError, "openat", ErrorPath(path + ".."));
            }
            stack.pop_back();
            if (!stack.empty()) {
                path.resize(stack.back().relativeLength);
            }
            continue;
        }
        const Entry entry = frame.entries[frame.next++];
        std::string relative = path + entry.name;
        TreeEntry listed;
        if (entry.type == DT_DIR && detail == ListDetail::Kinds) {
            listed.kind = TreeEntry::Kind::Directory;
        } else {
            // Sizes need the metadata; an entry gone meanwhile is no longer part of the tree.
            struct stat entryInfo {};
            if (StatAt(current.Get(), entry.name, entryInfo) == -1) {
                if (errno == ENOENT || collect(relative)) {
                    continue;
                }
                QX_THROW(PosixError, "fstatat", ErrorPath(relative));
            }
            if (S_ISDIR(entryInfo.st_mode)) {
                listed.kind = TreeEntry::Kind::Directory;
            } else if (S_ISREG(entryInfo.st_mode)) {
                listed.kind = TreeEntry::Kind::RegularFile;
                listed.size = static_cast<std::uint64_t>(entryInfo.st_size);
            } else if (S_ISLNK(entryInfo.st_mode)) {
                listed.kind = TreeEntry::Kind::SymbolicLink;
                listed.size = static_cast<std::uint64_t>(entryInfo.st_size);
            }
            if (detail == ListDetail::Metadata) {
                listed.mode = entryInfo.st_mode;
                listed.uid = entryInfo.st_uid;
                listed.gid = entryInfo.st_gid;
                listed.mtimeSeconds = entryInfo.st_mtim.tv_sec;
                listed.mtimeNanoseconds = static_cast<std::uint32_t>(entryInfo.st_mtim.tv_nsec);
                if (listed.kind == TreeEntry::Kind::SymbolicLink) {
                    listed.linkTarget = ReadLinkAt(current.Get(), entry.name, listed.size);
                    listed.size = listed.linkTarget.Size();
                }
            }
        }
        if (listed.kind == TreeEntry::Kind::Directory) {
            relative += '/';
        }
        listed.relativePath = NString(relative.data(), NumericCast<std::uint32_t>(relative.size()));
        if (problems != nullptr && listed.kind == TreeEntry::Kind::RegularFile &&
            ::faccessat(current.Get(), entry.name.c_str(), R_OK, AT_EACCESS) == -1) {
            (void)collect(relative);
        }
        visit(listed);
        if (listed.kind != TreeEntry::Kind::Directory) {
            continue;
        }
        Frame child;
        WalkError walkError = WalkError::None;
        UniqueDescriptor opened;
        if (!OpenChild(current.Get(), entry.name, nullptr, opened, child.info, walkError)) {
            if (collect(relative)) {
                continue;
            }
            QX_THROW(PosixError, "openat", ErrorPath(relative));
        }
        if (const int error = ReadEntries(opened.Get(), child.entries); error != 0) {
            errno = error;
            if (collect(relative)) {
                continue;
            }
            QX_THROW(PosixError, "readdir", ErrorPath(relative));
        }
        child.relativeLength = relative.size();
        path = std::move(relative);
        current = std::move(opened);
        stack.push_back(std::move(child));
    }
}

} // namespace qx::dsc::osdep
