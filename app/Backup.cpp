#include "app/Backup.h"

#include "app/Archives.h"
#include "app/DisplayText.h"
#include "app/Locations.h"
#include "app/Progress.h"
#include "app/StepGuard.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/ProcessState.h"
#include "qx/dsc/osdep/TreeWriter.h"
#include "qx/dsc/osdep/ZipArchive.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

Backup::Backup(Logger& logger, Place place) : logger(logger), place(std::move(place)) {}

void Backup::Log(const WString& message) {
    (void)Directory();
    logger.Write(message);
}

WString Backup::Directory() {
    if (!thisRunDirectory.IsEmpty()) {
        return thisRunDirectory;
    }
    try {
        WString dir = place.dataDirectory();
        osdep::EnsureTrailingSlash(dir);
        const WString dataDirectory = dir;
        dir.Append(L"ResetConfigs");
        osdep::EnsureTrailingSlash(dir);
        place.createDirectories(dir);
        // Copies of root-only files, the history log and the archives live here: a directory that
        // someone else could change (swap a name for a link) is not used at all.
        if (const std::optional<std::string> problem = logger.Open(dataDirectory, dir)) {
            backupRootProblem = NString(problem->c_str());
            return thisRunDirectory;
        }
        backupRootProblem = NString();
        thisRunDirectory = CreateRunDirectory(dir, osdep::Now());
    } catch (const qx::dsc::exception::Exception&) {
        // The next call tries again; meanwhile the run goes on without a backup directory.
    }
    return thisRunDirectory;
}

WString Backup::CreateRunDirectory(const WString& root, osdep::AbsTime now) {
    // A run never writes into what another run made: when this second's directory or archive is
    // there (a run earlier in the same second, a clock set back, anything planted), the next free
    // second names the run. A bounded search: the backup root keeps only a few archives.
    constexpr int kNamesTried = 1000;
    for (int attempt = 0; attempt < kNamesTried; ++attempt, now.seconds += 1) {
        WString directory = root;
        directory.Append(
            osdep::AbsTimeToString(now, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0));
        const NString archive = osdep::ToNativeName(directory + WString(L".zip"));
        osdep::EntryStatus info;
        if (const int error = osdep::StatusOf(archive.Data(), osdep::LinkRule::NoFollow, info);
            error == 0) {
            continue;
        } else if (error != ENOENT) {
            errno = error;
            QX_THROW(osdep::PosixError, "lstat", archive);
        }
        const NString native = osdep::ToNativeName(directory);
        if (const int error = osdep::MakeDirectory(native.Data(), 0700); error != 0) {
            if (error == EEXIST) {
                continue;
            }
            errno = error;
            QX_THROW(osdep::PosixError, "mkdir", native);
        }
        // Exactly 0700 whatever the umask: the copies inside keep their own modes.
        if (const int error = osdep::SetMode(native.Data(), 0700); error != 0) {
            errno = error;
            QX_THROW(osdep::PosixError, "chmod", native);
        }
        osdep::EnsureTrailingSlash(directory);
        // The manifest's name is taken before anything is copied: a configured file of that name
        // then takes the identifier prefix like any other name already present.
        NString manifest = osdep::ToNativeName(directory);
        manifest.Append(kManifestMember);
        if (const int error = osdep::CreateEmptyFile(manifest.Data()); error != 0) {
            errno = error;
            QX_THROW(osdep::PosixError, "open", manifest);
        }
        return directory;
    }
    QX_THROW(qx::dsc::exception::ObjectAlreadyExists);
}

void Backup::RecordItem(ManifestRecord::Kind kind, const WString& original, const WString& copy) {
    backedUpItems.push_back({kind, original, copy});
}

void Backup::RecordStoppedService(const WString& unit) {
    const NString native = osdep::ToNativeName(unit);
    stoppedServices.emplace_back(native.Data(), native.Size());
}

std::int32_t Backup::WriteManifest(const WString& directory) {
    const std::string root = NativeBytes(directory);
    const std::string path = root + kManifestMember;
    osdep::UniqueDescriptor file = osdep::OpenToRewrite(path);
    if (!file.IsOpen()) {
        return StatusFailure;
    }
    try {
        ManifestWriter writer(
            [&](std::string_view text) { osdep::WriteAll(file.Get(), text, path); });
        for (const std::string& unit : stoppedServices) {
            writer.AddService(unit);
        }
        for (const std::string& unit : carriedServices) {
            if (std::find(stoppedServices.begin(), stoppedServices.end(), unit) ==
                stoppedServices.end()) {
                writer.AddService(unit);
            }
        }
        for (const BackedUpItem& item : backedUpItems) {
            // The copy holds the original's mode, owner and times; it is what the archive holds.
            const std::string copy = WithoutTrailingSlashes(NativeBytes(item.copy));
            // A copy outside this run's directory is not in the archive.
            if (copy.compare(0, root.size(), root) != 0) {
                QX_THROW(qx::dsc::exception::InvalidArgument);
            }
            osdep::EntryStatus info;
            if (const int error = osdep::StatusOf(copy, osdep::LinkRule::NoFollow, info);
                error != 0) {
                const NString named(copy.data(), copy.data() + copy.size());
                errno = error;
                QX_THROW(osdep::PosixError, "lstat", named);
            }
            ManifestRecord record =
                RecordOf(item.kind, {info.mode, info.uid, info.gid, info.mtimeSeconds,
                                     info.mtimeNanoseconds, info.size});
            record.member = copy.substr(root.size());
            record.original = WithoutTrailingSlashes(NativeBytes(item.original));
            if (item.kind == ManifestRecord::Kind::Link) {
                if (const int error = osdep::ReadLinkTarget(copy, record.target); error != 0) {
                    const NString named(copy.data(), copy.data() + copy.size());
                    errno = error;
                    QX_THROW(osdep::PosixError, "readlink", named);
                }
                record.size = record.target.size();
            }
            if (item.kind != ManifestRecord::Kind::Store) {
                writer.Add(record);
                continue;
            }
            record.member.push_back('/');
            writer.Add(record);
            const std::string memberBase = record.member;
            const std::string originalBase = record.original + "/";
            osdep::ListTree(
                item.copy,
                [&](const osdep::TreeEntry& entry) {
                    using Kind = osdep::TreeEntry::Kind;
                    if (entry.kind == Kind::Other) {
                        return;
                    }
                    ManifestRecord inner = RecordOf(
                        entry.kind == Kind::Directory     ? ManifestRecord::Kind::StoreDirectory
                        : entry.kind == Kind::RegularFile ? ManifestRecord::Kind::StoreFile
                                                          : ManifestRecord::Kind::StoreLink,
                        {entry.mode, entry.uid, entry.gid, entry.mtimeSeconds,
                         entry.mtimeNanoseconds, entry.size});
                    const std::string_view relative(entry.relativePath.Data(),
                                                    entry.relativePath.Size());
                    inner.member = memberBase + std::string(relative);
                    inner.original = WithoutTrailingSlashes(originalBase + std::string(relative));
                    inner.target.assign(entry.linkTarget.Data(), entry.linkTarget.Size());
                    writer.Add(inner);
                },
                osdep::ListDetail::Metadata);
        }
        writer.Finish();
        osdep::CloseFile(file, path);
    } catch (const std::exception&) {
        return StatusFailure;
    }
    return 0;
}

std::int32_t Backup::Create() {
    const WString dir = thisRunDirectory;
    // Without this run's directory there is nothing to archive, and a relative search would look
    // at whatever the current directory holds.
    if (dir.IsEmpty()) {
        record = {BackupRecord::Kind::Failed, WString(), 0};
        if (!backupRootProblem.IsEmpty()) {
            std::cerr << "resetqxconfig: the backup root is not used: " << backupRootProblem.Data()
                      << "\n"
                      << std::flush;
        }
        return StatusFailure;
    }
    std::int32_t result = 0;
    // What the run recorded as completely copied is what the next boot removes: exactly that must
    // be archived. A listing of the directory would take a failed read for an empty one.
    if (!backedUpItems.empty()) {
        // "dir" ends in "/": its parent is the run's directory, whose parent is the backup root.
        const WString runDirectory = osdep::GetParentPath(dir);
        const WString root = osdep::GetParentPath(runDirectory);
        const WString name = osdep::GetFileName(runDirectory);
        currentArchive = osdep::CombinePath(root, name + WString(L".zip"));
        try {
            result = MakeArchive(dir);
        } catch (const std::exception& exception) {
            std::cerr << "resetqxconfig: the backup could not be archived: " << exception.what()
                      << "\n"
                      << std::flush;
            result = StatusFailure;
        }
        // Only a new archive makes room: after a failure every kept archive stays.
        if (result == 0) {
            // An archive pruning could not remove is one too many, no loss: the backup stands.
            (void)PruneBackups(root);
        }
    }
    if (result < 0) {
        Abandon();
        return result;
    }
    // The archive holds it all now: a copy left behind costs room, never the backup.
    (void)RemoveDirectory(dir);
    return result;
}

std::int32_t Backup::MakeArchive(const WString& dir) {
    if (WriteManifest(dir) < 0) {
        std::cerr << "resetqxconfig: the backup's manifest could not be written\n" << std::flush;
        return StatusFailure;
    }
    if (ArchiveDirectory(currentArchive, dir) < 0 || VerifyArchive(currentArchive, dir) < 0) {
        return StatusFailure;
    }
    // The boot-time cleanup requires the archive at exactly this size: without it the archive
    // cannot be required, so it is no backup to schedule on.
    std::error_code error;
    const std::uint64_t size =
        std::filesystem::file_size(osdep::ToNativeName(currentArchive).Data(), error);
    if (error) {
        std::cerr << "resetqxconfig: the archive " << osdep::ToDisplayText(currentArchive).Data()
                  << " cannot be examined: " << error.message() << "\n"
                  << std::flush;
        return StatusFailure;
    }
    record = {BackupRecord::Kind::Archive, currentArchive, size};
    GuardQuietly(
        [&] { Log(WString(L"Backup archive created: ") + currentArchive + WString(L"\n")); });
    return 0;
}

void Backup::Abandon() {
    if (record.kind == BackupRecord::Kind::Failed) {
        return;
    }
    record = {BackupRecord::Kind::Failed, WString(), 0};
    std::cerr << "resetqxconfig: the backup could not be archived; nothing is scheduled for "
                 "removal and the data stays where it is\n"
              << std::flush;
    GuardQuietly([&] {
        Log(L"Backup failed: nothing is scheduled for deletion; the data stays where it is.\n");
    });
    // The run took a name nobody had: whatever stands there is this run's partial archive, which
    // must not pass for a backup nor take a place among the kept archives.
    if (!currentArchive.IsEmpty()) {
        try {
            osdep::DeleteFile(currentArchive, true);
        } catch (const std::exception&) {
        }
    }
    // Nothing of this run is scheduled, so every original stays where it is: the unarchived copy
    // is no longer needed.
    (void)RemoveDirectory(thisRunDirectory);
}

namespace {

// The bytes the process `pid` has read so far ("rchar" of /proc/PID/io), 0 when unknown.
std::uint64_t BytesReadBy(std::int32_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

// Runs zip on `directory` while a progress line shows how much of it zip has read.
std::int32_t RunWithProgress(osdep::CommandLineApplication& zip,
                             const std::vector<WString>& arguments, const WString& directory) {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    osdep::ListTree(directory, [&](const osdep::TreeEntry& entry) {
        ++entries;
        bytes += entry.kind == osdep::TreeEntry::Kind::RegularFile ? entry.size : 0;
    });
    ProgressLine line("Archiving " + Counted(entries, "entry", "entries"), entries, bytes);
    zip.Start(WString(), arguments, false);
    for (bool ended = false; !ended;) {
        try {
            ended = zip.Wait(100, false, false);
        } catch (const qx::dsc::exception::Timeout&) {
            line.Show(std::min(BytesReadBy(zip.GetPid()), bytes));
        }
    }
    line.Show(bytes);
    return zip.GetExitCode();
}

} // namespace

std::int32_t Backup::ArchiveDirectory(const WString& archivePath, const WString& directory) {
    osdep::CommandLineApplication zip(directory, osdep::ExternalApplication::Vfork);
    // Links are stored as links ("y"): an archive never holds what a link points to.
    const std::vector<WString> arguments{WString(L"zip"), WString(L"-qry"), archivePath,
                                         WString(L".")};
    // The archive holds copies of root-only files: zip creates it readable by its owner alone.
    std::int32_t exitCode = 1;
    {
        const osdep::ScopedFileCreationMask mask(077);
        if (ProgressLine::Wanted()) {
            exitCode = RunWithProgress(zip, arguments, directory);
        } else {
            exitCode = zip.Run(WString(), arguments);
        }
    }
    return exitCode == 0 ? 0 : StatusFailure;
}

std::int32_t Backup::VerifyArchive(const WString& archivePath, const WString& directory) {
    std::uint64_t missing = 0;
    NString firstMissing;
    try {
        // zip stores the tree in the order a walk lists it: entry after entry, the two agree, and
        // nothing but the member at hand is held. Any other order gets the lookups below.
        bool inStep = true;
        try {
            osdep::CentralDirectory directoryOfArchive(archivePath);
            osdep::ArchiveMember member;
            bool more = directoryOfArchive.Next(member);
            osdep::ListTree(directory, [&](const osdep::TreeEntry& entry) {
                if (!inStep) {
                    return;
                }
                if (more && member.size == entry.size &&
                    member.name.Size() == entry.relativePath.Size() &&
                    std::equal(member.name.Data(), member.name.Data() + member.name.Size(),
                               entry.relativePath.Data())) {
                    more = directoryOfArchive.Next(member);
                } else {
                    inStep = false;
                }
            });
            // The rest of the archive must be readable too.
            while (inStep && more) {
                more = directoryOfArchive.Next(member);
            }
        } catch (const qx::dsc::exception::Exception&) {
            // Whatever this reading cannot settle, the full check below decides.
            inStep = false;
        }
        if (inStep) {
            return 0;
        }
        // Each entry is looked up by a hash of its name: no copy of the member names is held.
        osdep::MemberIndex members(archivePath);
        // zip may exit 0 and still leave entries out (those whose path is too long for it).
        osdep::ListTree(directory, [&](const osdep::TreeEntry& entry) {
            const std::optional<std::uint64_t> size = members.Find(
                std::string_view(entry.relativePath.Data(), entry.relativePath.Size()));
            if (!size || *size != entry.size) {
                if (missing++ == 0) {
                    firstMissing = entry.relativePath;
                }
            }
        });
    } catch (const qx::dsc::exception::Exception& exception) {
        std::cerr << "resetqxconfig: the archive " << osdep::ToDisplayText(archivePath).Data()
                  << " cannot be read back: " << exception.what() << "\n"
                  << std::flush;
        return StatusFailure;
    }
    if (missing == 0) {
        return 0;
    }
    std::cerr << "resetqxconfig: the archive " << osdep::ToDisplayText(archivePath).Data()
              << " lacks " << Counted(missing, "entry", "entries")
              << " of the backup, the first being "
              << osdep::ToDisplayText(
                     osdep::FromNativeName(firstMissing.Data(), firstMissing.Size()))
                     .Data()
              << "\n"
              << std::flush;
    return StatusFailure;
}

std::int32_t Backup::PruneBackups(const WString& backupRoot) {
    std::vector<Archive> pruned;
    try {
        const std::string root = WithoutTrailingSlashes(NativeBytes(backupRoot));
        // A kept archive counts only as a name in the backup root, where pruning looks.
        const auto nameInRoot = [&](const WString& path) {
            const std::string bytes = NativeBytes(path);
            if (bytes.size() <= root.size() + 1 || bytes.compare(0, root.size(), root) != 0 ||
                bytes[root.size()] != '/' ||
                bytes.find('/', root.size() + 1) != std::string::npos) {
                return std::string();
            }
            return bytes.substr(root.size() + 1);
        };
        std::vector<std::string> kept;
        for (const WString& path : keptArchives) {
            kept.push_back(nameInRoot(path));
        }
        pruned = ArchivesPruned(
            ArchivesOf(osdep::ToNativeName(backupRoot)),
            currentArchive.IsEmpty() ? std::string() : nameInRoot(currentArchive), kept);
    } catch (const qx::dsc::exception::Exception&) {
        // Without the whole list no archive is known to be among the oldest: none is removed.
        return StatusFailure;
    }
    try {
        for (const Archive& archive : pruned) {
            osdep::DeleteFile(osdep::CombinePath(backupRoot, WideName(archive.name)), false);
        }
    } catch (const qx::dsc::exception::Exception&) {
        return StatusFailure;
    }
    return 0;
}

std::int32_t Backup::RemoveDirectory(const WString& directory) {
    if (directory.IsEmpty()) {
        return 0;
    }
    try {
        osdep::DeleteDirectoryTree(directory);
    } catch (const qx::dsc::exception::Exception&) {
        return StatusFailure;
    }
    return 0;
}
