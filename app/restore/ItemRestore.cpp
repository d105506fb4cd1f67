/*
 * Puts one restore item back from an archive by staging it under a random hidden name in the
 * item's parent directory, then swapping it in with renames. PutItemBack opens the parent without
 * following links and has ItemWriter build the staged copy (a tree, a link or a file). It then
 * moves any current entry aside under a second random name, renames the stage into place and
 * removes the old entry. ItemWriter streams member content from the archive reader, checks sizes,
 * applies metadata and reports progress counts. Its created_ flag tells PutItemBack whether a
 * staged name belongs to this run and must be cleaned up.
 */
#include "app/restore/ItemRestore.h"

#include "app/DisplayText.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PathWalk.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/TreeWriter.h"
#include "qx/dsc/osdep/ZipArchive.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

using qx::dsc::NString;
using qx::dsc::osdep::Descriptor;
using qx::dsc::osdep::OpenDirectoryNoLinks;
using qx::dsc::osdep::SplitLast;
using qx::dsc::osdep::WalkProblem;
namespace osdep = qx::dsc::osdep;
using Kind = ManifestRecord::Kind;

namespace {

// The failure `exception` as display text: a path as the console shows it.
std::string FailureText(const qx::dsc::exception::Exception& exception) {
    // Path failures carry their path and OS error and are shown as "path: error text"; any other
    // exception falls back to its own message.
    if (const auto* failure = dynamic_cast<const osdep::PathFailure*>(&exception)) {
        return DisplayBytes(failure->path()) + ": " + osdep::ErrorText(failure->osError()).Data();
    }
    return exception.what();
}

osdep::EntryMetadata MetadataOf(const ManifestRecord& record) {
    osdep::EntryMetadata metadata;
    metadata.uid = record.uid;
    metadata.gid = record.gid;
    metadata.mode = record.mode;
    metadata.modification = timespec{static_cast<time_t>(record.mtimeSeconds),
                                     static_cast<long>(record.mtimeNanoseconds)};
    return metadata;
}

class ItemWriter {
public:
    ItemWriter(const RestoreItem& item, osdep::ArchiveMembers& members,
               const RestoreProgress& progress)
        : item_(item), members_(members), progress_(progress) {}

    // Builds the item as `stage` in `parent` (the directory `parentPath`).
    void Stage(int parent, const std::string& parentPath, const std::string& stage) {
        // Example: parent "/" and stage ".x" give "/.x"; parent "/etc" gives "/etc/.x", never
        // "//.x".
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
        // The item itself counts as one entry after its content, so a tree of n entries ends with
        // n+1.
        Advance(0);
    }

    // Whether Stage created its name (and so it is this run's to remove).
    bool Created() const noexcept { return created_; }

private:
    void StageTree(int parent, const std::string& stagePath, const std::string& stage) {
        osdep::MakeDirectoryAt(parent, stage, stagePath);
        // Set as soon as the directory exists, so a failure anywhere later in the tree still lets
        // PutItemBack remove the stage.
        created_ = true;
        Descriptor root = osdep::OpenDirectoryAt(parent, stage, stagePath);
        // The number is kept before root is moved into the TreeWriter; the writer owns it from
        // here, and the final sync uses this number while tree is still alive.
        const int rootDescriptor = root.Get();
        osdep::TreeWriter tree(std::move(root), stagePath);
        // Entries' original paths lie under the item's, so the prefix skips the item path and its
        // slash: item "/etc/app" and entry "/etc/app/a/b" give relative "a/b", directory "a" and
        // name "b".
        const std::size_t prefix = item_.record.original.size() + 1;
        for (const ManifestRecord& entry : item_.entries) {
            const std::string relative = entry.original.substr(prefix);
            const std::size_t slash = relative.rfind('/');
            const std::string directory =
                slash == std::string::npos ? std::string() : relative.substr(0, slash);
            const std::string name =
                slash == std::string::npos ? relative : relative.substr(slash + 1);
            // Reaches the entry's containing directory inside the staged tree; an empty string
            // stands for the tree's root.
            const int at = tree.Open(directory);
            const std::string path = stagePath + "/" + relative;
            switch (entry.kind) {
            case Kind::StoreDirectory:
                // Closed to others until its own mode is set, after its content.
                osdep::MakeDirectoryAt(at, name, path);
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
                osdep::SetMetadata(tree.Open(relative), MetadataOf(*entry),
                                   stagePath + "/" + relative);
            }
        }
        // The tree's root gets the item record's metadata last, after every entry inside it.
        osdep::SetMetadata(tree.Open(""), MetadataOf(item_.record), stagePath);
        // One filesystem sync covers all of the tree's files, which are not synced one by one.
        osdep::SyncFileSystem(rootDescriptor, stagePath);
    }

    // `created` (when given) is set once the name is this run's.
    void WriteFile(int directory, const std::string& name, const ManifestRecord& record,
                   const std::string& path, bool* created = nullptr) {
        Descriptor file = osdep::CreateFileAt(directory, name, path);
        if (created != nullptr) {
            *created = true;
        }
        std::uint64_t copied = 0;
        // Read streams the member in pieces through the callback; found is false when the archive
        // holds no such member.
        const bool found = members_.Read(record.member, [&](std::string_view piece) {
            // Stops before any piece would carry the content past the manifest size, so an
            // oversized member never writes beyond it.
            if (copied + piece.size() > record.size) {
                throw osdep::PathFailure("write", path, EFBIG, QX_HERE);
            }
            osdep::WriteAll(file.Get(), piece, path);
            // Bytes are counted here as each piece arrives, so progress moves within a large file;
            // Advance later adds only the entry.
            bytes_ += piece.size();
            copied += piece.size();
            progress_(entries_, bytes_);
        });
        if (!found) {
            const std::string text = DisplayBytes(record.original) +
                                     ": the archive lacks the member " +
                                     DisplayBytes(record.member);
            // The created file is left empty in the stage, and it goes when PutItemBack removes
            // the stage.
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
        osdep::SetMetadata(file.Get(), MetadataOf(record), path);
        // A single file is synced on its own; files inside a tree rely on the one sync at the end
        // of StageTree.
        if (item_.record.kind != Kind::Store) {
            osdep::SyncFile(file.Get(), path);
        }
        osdep::CloseFile(file, path);
    }

    void MakeLink(int directory, const std::string& name, const ManifestRecord& record,
                  const std::string& path, bool* created = nullptr) {
        // The link is made first and the created flag is set before its owner, mode and time are
        // applied to the link itself.
        osdep::MakeLinkAt(directory, name, record.target, path);
        if (created != nullptr) {
            *created = true;
        }
        osdep::SetLinkMetadata(directory, name, MetadataOf(record), path);
    }

    // The shown calls pass 0 because WriteFile already added the bytes.
    void Advance(std::uint64_t bytes) {
        ++entries_;
        bytes_ += bytes;
        progress_(entries_, bytes_);
    }

    // These are references, so the item, reader and progress callback must outlive the writer.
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
    // An empty rename function falls back to RenameNoReplace, so no rename here ever overwrites a
    // name that exists.
    const RestoreRename& renameStep = rename ? rename : RestoreRename(osdep::RenameNoReplace);
    ItemOutcome outcome;
    const auto [parentPath, name] = SplitLast(item.record.original);
    // Example: parent "/" and entry "x" give "/x"; parent "/etc" gives "/etc/x".
    const auto beside = [&, &parentPath = parentPath](const std::string& entry) {
        return (parentPath == "/" ? "" : parentPath) + "/" + entry;
    };
    WalkProblem problem;
    const Descriptor parent = OpenDirectoryNoLinks(parentPath, problem);
    if (!parent.IsOpen()) {
        // Known walk problems get a plain reason; any other kind falls back to the OS error text.
        const char* why = problem.kind == WalkProblem::Kind::Link           ? "is a symbolic link"
                          : problem.kind == WalkProblem::Kind::NotDirectory ? "is not a directory"
                          : problem.kind == WalkProblem::Kind::Missing      ? "does not exist"
                                                                            : nullptr;
        outcome.failure = DisplayBytes(problem.where) + ": " +
                          (why != nullptr ? std::string(why)
                                          : std::string(osdep::ErrorText(problem.error).Data()));
        return outcome;
    }
    const std::string stage = osdep::RandomName(kRestoreStagePrefix);
    ItemWriter writer(item, members, progress);
    // Only what this run created goes; a name someone else took stays theirs.
    const auto removeStaged = [&, &parentPath = parentPath] {
        try {
            osdep::RemoveEntryAt(parent.Get(), parentPath, stage);
        } catch (const qx::dsc::exception::Exception& exception) {
            outcome.failure += "; the staged copy " + DisplayBytes(beside(stage)) +
                               " could not be removed: " + FailureText(exception);
        }
    };
    try {
        writer.Stage(parent.Get(), parentPath, stage);
    } catch (const qx::dsc::exception::Exception& exception) {
        // OS failures already name their path; other exceptions get the item's original path put
        // in front.
        outcome.failure = dynamic_cast<const osdep::OSException*>(&exception) != nullptr
                              ? FailureText(exception)
                              : DisplayBytes(item.record.original) + ": " + exception.what();
        // When the stage name was never created, nothing is removed, so an entry of that name made
        // by someone else stays.
        if (writer.Created()) {
            removeStaged();
        }
        return outcome;
    }
    // The current item goes out of the way, the new one takes its name.
    std::string old;
    // With no current entry, the stage is renamed straight in and old stays empty; the later steps
    // read this as nothing moved aside.
    if (osdep::EntryExistsAt(parent.Get(), name)) {
        old = osdep::RandomName(kRestoreStagePrefix);
        if (renameStep(parent.Get(), name, old) != 0) {
            // errno is captured at once, before any later call can change it.
            const int error = errno;
            outcome.failure =
                DisplayBytes(item.record.original) + ": " + osdep::ErrorText(error).Data();
            removeStaged();
            return outcome;
        }
    }
    // Because the rename refuses an existing target, it fails rather than overwrite an entry that
    // appeared at the name meanwhile.
    if (renameStep(parent.Get(), stage, name) != 0) {
        const int error = errno;
        outcome.failure =
            DisplayBytes(item.record.original) + ": " + osdep::ErrorText(error).Data();
        // Puts the moved-aside entry back under its name; if this also fails, its random name is
        // reported as strandedAt.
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
    // Placed is set before the old entry is removed, so a failed removal reports a failure with
    // the item still counted as placed.
    outcome.placed = true;
    (void)osdep::TrySync(parent.Get());
    if (!old.empty()) {
        try {
            osdep::RemoveEntryAt(parent.Get(), parentPath, old);
        } catch (const qx::dsc::exception::Exception& exception) {
            outcome.failure = "the replaced " + DisplayBytes(item.record.original) + " stays as " +
                              DisplayBytes(beside(old)) + ": " + FailureText(exception);
        }
    }
    return outcome;
}
