#include "app/restore/ItemRestore.h"

#include "app/DisplayText.h"
#include "app/PathWalk.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/ZipArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qx::dsc::NString;
namespace osdep = qx::dsc::osdep;
using Kind = ManifestRecord::Kind;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Open directories kept along the path of the staged tree; deeper trees reopen from above.
constexpr std::size_t kOpenDirectories = 32;

// Throws the failure of the call just made, naming `path` (bytes).
[[noreturn]] void Fail(const std::string& path) {
    const int error = errno;
    const std::string text = DisplayBytes(path) + ": " + osdep::ErrorText(error).Data();
    QX_THROW(osdep::OSException, NString(text.c_str()), error);
}

// Whether a failed chown counts: without root only owners the process may give away are kept.
bool ChownFailureCounts(int error) {
    return !(error == EPERM && ::geteuid() != 0);
}

std::string StageName() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // The name need not be secret: O_EXCL and RENAME_NOREPLACE refuse a taken one.
        const auto mix =
            static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        std::memcpy(bytes, &mix, std::min(sizeof mix, sizeof bytes));
    }
    std::string name = kRestoreStagePrefix;
    char hex[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        name += hex;
    }
    return name;
}

timespec TimeOf(const ManifestRecord& record) {
    return timespec{static_cast<time_t>(record.mtimeSeconds),
                    static_cast<long>(record.mtimeNanoseconds)};
}

// Owner, mode and time of the open `descriptor` (chmod after chown, which clears set-id bits).
void ApplyMetadata(int descriptor, const ManifestRecord& record, const std::string& path) {
    if (osdep::RetryOnEintr([&] { return ::fchown(descriptor, record.uid, record.gid); }) == -1 &&
        ChownFailureCounts(errno)) {
        Fail(path);
    }
    if (osdep::RetryOnEintr([&] { return ::fchmod(descriptor, record.mode & 07777); }) == -1) {
        Fail(path);
    }
    const timespec times[2] = {{0, UTIME_OMIT}, TimeOf(record)};
    if (osdep::RetryOnEintr([&] { return ::futimens(descriptor, times); }) == -1) {
        Fail(path);
    }
}

// Renames `from` to `to` in `directory` unless `to` exists.
int RenameNoReplace(int directory, const std::string& from, const std::string& to) {
    const int result = osdep::RetryOnEintr([&] {
        return ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
    });
    if (result == 0 || errno != EINVAL) {
        return result;
    }
    // A file system without the flag: look first.
    struct stat info {};
    if (osdep::RetryOnEintr(
            [&] { return ::fstatat(directory, to.c_str(), &info, AT_SYMLINK_NOFOLLOW); }) == 0) {
        errno = EEXIST;
        return -1;
    }
    return osdep::RetryOnEintr(
        [&] { return ::renameat(directory, from.c_str(), directory, to.c_str()); });
}

// Removes `name` in `directory` (whose path is `parentPath`): a directory with all it holds.
void RemoveEntry(int directory, const std::string& parentPath, const std::string& name) {
    struct stat info {};
    if (osdep::RetryOnEintr(
            [&] { return ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(parentPath + "/" + name);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (osdep::RetryOnEintr([&] { return ::unlinkat(directory, name.c_str(), 0); }) != 0 &&
            errno != ENOENT) {
            Fail(parentPath + "/" + name);
        }
        return;
    }
    // From the parent's descriptor: nothing above the item is looked up by path again.
    osdep::DeleteDirectoryTreeAt(directory, name);
}

// The directories of a staged tree, reached from its root by descriptors only.
class StagedTree {
public:
    explicit StagedTree(Descriptor root, std::string rootPath) : rootPath_(std::move(rootPath)) {
        frames_.push_back({"", std::move(root)});
    }

    // The open directory `relative` ("" the root, "a/b" below it).
    int Open(const std::string& relative) {
        while (frames_.size() > 1 && !Holds(frames_.back().relative, relative)) {
            frames_.pop_back();
        }
        std::size_t open = frames_.size() - 1;
        while (!frames_[open].directory.IsOpen()) {
            --open;
        }
        frames_.resize(open + 1);
        std::size_t at = frames_.back().relative.size();
        while (at < relative.size()) {
            if (at > 0) {
                ++at; // the "/" after the directory reached
            }
            std::size_t end = relative.find('/', at);
            if (end == std::string::npos) {
                end = relative.size();
            }
            const std::string component = relative.substr(at, end - at);
            Descriptor next(osdep::RetryOnEintr([&] {
                return ::openat(frames_.back().directory.Get(), component.c_str(), kDirectoryFlags);
            }));
            if (!next.IsOpen()) {
                Fail(rootPath_ + "/" + relative.substr(0, end));
            }
            frames_.push_back({relative.substr(0, end), std::move(next)});
            at = end;
            Bound();
        }
        return frames_.back().directory.Get();
    }

private:
    struct Frame {
        std::string relative;
        Descriptor directory;
    };

    // Whether the directory `outer` is `inner` or holds it.
    static bool Holds(const std::string& outer, const std::string& inner) {
        return outer.empty() || outer == inner ||
               (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                inner[outer.size()] == '/');
    }

    // Closes the shallowest open directories but the root beyond the bound.
    void Bound() {
        std::size_t open = 0;
        for (const Frame& frame : frames_) {
            open += frame.directory.IsOpen() ? 1 : 0;
        }
        for (std::size_t i = 1; open > kOpenDirectories && i < frames_.size(); ++i) {
            if (frames_[i].directory.IsOpen()) {
                frames_[i].directory.Reset();
                --open;
            }
        }
    }

    std::string rootPath_;
    std::vector<Frame> frames_;
};

class ItemWriter {
public:
    ItemWriter(const RestoreItem& item, osdep::ArchiveMembers& members,
               const RestoreProgress& progress)
        : item_(item), members_(members), progress_(progress) {}

    // Builds the item as `stage` in `parent` (the directory `parentPath`).
    void Stage(int parent, const std::string& parentPath, const std::string& stage) {
        const std::string stagePath = (parentPath == "/" ? "" : parentPath) + "/" + stage;
        switch (item_.record.kind) {
        case Kind::Store:
            StageTree(parent, stagePath, stage);
            break;
        case Kind::Link:
            MakeLink(parent, stage, item_.record, stagePath, &created_);
            break;
        default:
            WriteFile(parent, stage, item_.record, stagePath, &created_);
            break;
        }
        Advance(0);
    }

    // Whether Stage created its name (and so it is this run's to remove).
    bool Created() const noexcept { return created_; }

private:
    void StageTree(int parent, const std::string& stagePath, const std::string& stage) {
        if (osdep::RetryOnEintr([&] { return ::mkdirat(parent, stage.c_str(), 0700); }) != 0) {
            Fail(stagePath);
        }
        created_ = true;
        Descriptor root(
            osdep::RetryOnEintr([&] { return ::openat(parent, stage.c_str(), kDirectoryFlags); }));
        if (!root.IsOpen()) {
            Fail(stagePath);
        }
        const int rootDescriptor = root.Get();
        StagedTree tree(std::move(root), stagePath);
        const std::size_t prefix = item_.record.original.size() + 1;
        for (const ManifestRecord& entry : item_.entries) {
            const std::string relative = entry.original.substr(prefix);
            const std::size_t slash = relative.rfind('/');
            const std::string directory =
                slash == std::string::npos ? std::string() : relative.substr(0, slash);
            const std::string name =
                slash == std::string::npos ? relative : relative.substr(slash + 1);
            const int at = tree.Open(directory);
            const std::string path = stagePath + "/" + relative;
            switch (entry.kind) {
            case Kind::StoreDirectory:
                // Closed to others until its own mode is set, after its content.
                if (osdep::RetryOnEintr([&] { return ::mkdirat(at, name.c_str(), 0700); }) != 0) {
                    Fail(path);
                }
                break;
            case Kind::StoreLink:
                MakeLink(at, name, entry, path);
                break;
            default:
                WriteFile(at, name, entry, path);
                break;
            }
            Advance(0);
        }
        // Deepest first, so that no later change touches a directory's time.
        for (auto entry = item_.entries.rbegin(); entry != item_.entries.rend(); ++entry) {
            if (entry->kind == Kind::StoreDirectory) {
                const std::string relative = entry->original.substr(prefix);
                ApplyMetadata(tree.Open(relative), *entry, stagePath + "/" + relative);
            }
        }
        ApplyMetadata(tree.Open(""), item_.record, stagePath);
        if (osdep::RetryOnEintr([&] { return ::syncfs(rootDescriptor); }) != 0) {
            Fail(stagePath);
        }
    }

    // `created` (when given) is set once the name is this run's.
    void WriteFile(int directory, const std::string& name, const ManifestRecord& record,
                   const std::string& path, bool* created = nullptr) {
        Descriptor file(osdep::RetryOnEintr([&] {
            return ::openat(directory, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!file.IsOpen()) {
            Fail(path);
        }
        if (created != nullptr) {
            *created = true;
        }
        std::uint64_t copied = 0;
        const bool found = members_.Read(record.member, [&](std::string_view piece) {
            if (copied + piece.size() > record.size) {
                errno = EFBIG;
                Fail(path);
            }
            while (!piece.empty()) {
                const ssize_t written = osdep::RetryOnEintr(
                    [&] { return ::write(file.Get(), piece.data(), piece.size()); });
                if (written <= 0) {
                    if (written == 0) {
                        errno = EIO;
                    }
                    Fail(path);
                }
                piece.remove_prefix(static_cast<std::size_t>(written));
                bytes_ += static_cast<std::uint64_t>(written);
                copied += static_cast<std::uint64_t>(written);
            }
            progress_(entries_, bytes_);
        });
        if (!found) {
            const std::string text = DisplayBytes(record.original) +
                                     ": the archive lacks the member " +
                                     DisplayBytes(record.member);
            QX_THROW(osdep::OSException, NString(text.c_str()), ENOENT);
        }
        // The archive's own size was checked as it was read; the manifest's must match too.
        if (copied != record.size) {
            const std::string text = DisplayBytes(record.original) + ": the member " +
                                     DisplayBytes(record.member) + " holds " +
                                     std::to_string(copied) + " bytes where the manifest records " +
                                     std::to_string(record.size);
            QX_THROW(osdep::OSException, NString(text.c_str()), EIO);
        }
        ApplyMetadata(file.Get(), record, path);
        if (item_.record.kind != Kind::Store &&
            osdep::RetryOnEintr([&] { return ::fsync(file.Get()); }) != 0) {
            Fail(path);
        }
        if (osdep::CloseDescriptor(file.Release()) != 0) {
            Fail(path);
        }
    }

    void MakeLink(int directory, const std::string& name, const ManifestRecord& record,
                  const std::string& path, bool* created = nullptr) {
        if (osdep::RetryOnEintr(
                [&] { return ::symlinkat(record.target.c_str(), directory, name.c_str()); }) != 0) {
            Fail(path);
        }
        if (created != nullptr) {
            *created = true;
        }
        if (osdep::RetryOnEintr([&] {
                return ::fchownat(directory, name.c_str(), record.uid, record.gid,
                                  AT_SYMLINK_NOFOLLOW);
            }) != 0 &&
            ChownFailureCounts(errno)) {
            Fail(path);
        }
        const timespec times[2] = {{0, UTIME_OMIT}, TimeOf(record)};
        if (osdep::RetryOnEintr([&] {
                return ::utimensat(directory, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            Fail(path);
        }
    }

    void Advance(std::uint64_t bytes) {
        ++entries_;
        bytes_ += bytes;
        progress_(entries_, bytes_);
    }

    const RestoreItem& item_;
    osdep::ArchiveMembers& members_;
    const RestoreProgress& progress_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    bool created_ = false;
};

} // namespace

ItemOutcome PutItemBack(const RestoreItem& item, osdep::ArchiveMembers& members,
                        const RestoreProgress& progress, const RestoreRename& rename) {
    const RestoreRename& renameStep = rename ? rename : RestoreRename(RenameNoReplace);
    ItemOutcome outcome;
    const auto [parentPath, name] = SplitLast(item.record.original);
    const auto beside = [&, &parentPath = parentPath](const std::string& entry) {
        return (parentPath == "/" ? "" : parentPath) + "/" + entry;
    };
    WalkProblem problem;
    const Descriptor parent = OpenDirectoryNoLinks(parentPath, problem);
    if (!parent.IsOpen()) {
        const char* why = problem.kind == WalkProblem::Kind::Link           ? "is a symbolic link"
                          : problem.kind == WalkProblem::Kind::NotDirectory ? "is not a directory"
                          : problem.kind == WalkProblem::Kind::Missing      ? "does not exist"
                                                                            : nullptr;
        outcome.failure = DisplayBytes(problem.where) + ": " +
                          (why != nullptr ? std::string(why)
                                          : std::string(osdep::ErrorText(problem.error).Data()));
        return outcome;
    }
    const std::string stage = StageName();
    ItemWriter writer(item, members, progress);
    // Only what this run created goes; a name someone else took stays theirs.
    const auto removeStaged = [&, &parentPath = parentPath] {
        try {
            RemoveEntry(parent.Get(), parentPath, stage);
        } catch (const qx::dsc::exception::Exception& exception) {
            outcome.failure += "; the staged copy " + DisplayBytes(beside(stage)) +
                               " could not be removed: " + exception.what();
        }
    };
    try {
        writer.Stage(parent.Get(), parentPath, stage);
    } catch (const qx::dsc::exception::Exception& exception) {
        outcome.failure = dynamic_cast<const osdep::OSException*>(&exception) != nullptr
                              ? std::string(exception.what())
                              : DisplayBytes(item.record.original) + ": " + exception.what();
        if (writer.Created()) {
            removeStaged();
        }
        return outcome;
    }
    // The current item goes out of the way, the new one takes its name.
    std::string old;
    struct stat info {};
    if (osdep::RetryOnEintr([&, &name = name] {
            return ::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
        }) == 0) {
        old = StageName();
        if (renameStep(parent.Get(), name, old) != 0) {
            const int error = errno;
            outcome.failure =
                DisplayBytes(item.record.original) + ": " + osdep::ErrorText(error).Data();
            removeStaged();
            return outcome;
        }
    }
    if (renameStep(parent.Get(), stage, name) != 0) {
        const int error = errno;
        outcome.failure =
            DisplayBytes(item.record.original) + ": " + osdep::ErrorText(error).Data();
        if (!old.empty() && renameStep(parent.Get(), old, name) != 0) {
            const int back = errno;
            outcome.strandedAt = beside(old);
            outcome.failure += "; what stood there could not be put back (" +
                               std::string(osdep::ErrorText(back).Data()) + ") and is now at " +
                               DisplayBytes(outcome.strandedAt);
        }
        removeStaged();
        return outcome;
    }
    outcome.placed = true;
    (void)osdep::RetryOnEintr([&] { return ::fsync(parent.Get()); });
    if (!old.empty()) {
        try {
            RemoveEntry(parent.Get(), parentPath, old);
        } catch (const qx::dsc::exception::Exception& exception) {
            outcome.failure = "the replaced " + DisplayBytes(item.record.original) + " stays as " +
                              DisplayBytes(beside(old)) + ": " + exception.what();
        }
    }
    return outcome;
}
