#pragma once

#include "app/Logger.h"
#include "app/Manifest.h"
#include "app/StepGuard.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/AbsTimeToString.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Where a run's backup ended up, for the check the boot-time cleanup makes first.
struct BackupRecord {
    /// None: nothing needed archiving; Failed: the backup could not be made, so nothing of the
    /// run may be scheduled.
    enum class Kind { None, Archive, Failed };
    Kind kind = Kind::None;
    qx::dsc::WString path;
    /// The archive's size in bytes.
    std::uint64_t size = 0;
};

/// One run's backup: its time-named directory in the backup root "ResetConfigs" of the tool's
/// data directory, the items copied into it and the services stopped, the manifest, the zip
/// archive made of it and checked, the pruning of older archives, and the removal of what a
/// failed backup left.
class Backup {
public:
    /// Where the backup root lies and how its missing directories are made; both may throw.
    struct Place {
        std::function<qx::dsc::WString()> dataDirectory;
        std::function<void(const qx::dsc::WString&)> createDirectories;
    };

    /// A backup that writes its history-log lines to `logger`, which it opens with the backup
    /// root. `logger` must outlive it.
    Backup(Logger& logger, Place place);
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    /// This run's directory ending in "/", created (with the backup root and the history log) on
    /// first use; empty while it cannot be. Never throws but std::bad_alloc.
    qx::dsc::WString Directory();
    /// This run's directory as made so far: empty before Directory() made it. Never throws.
    const qx::dsc::WString& MadeDirectory() const noexcept { return thisRunDirectory; }
    /// Creates the run's directory in the checked backup root `root`, named after `now` or, when
    /// that name (or its archive) is taken, the next free second, with the manifest's name
    /// reserved in it; returns it ending in "/". Throws PosixError naming the call and the path,
    /// or ObjectAlreadyExists when no name is free.
    static qx::dsc::WString CreateRunDirectory(const qx::dsc::WString& root,
                                               qx::dsc::osdep::AbsTime now);

    /// Appends `message` to the history log, creating this run's directories first.
    void Log(const qx::dsc::WString& message);

    /// Records an item whose copy in this run's directory is complete (kind Store, File or Link).
    void RecordItem(ManifestRecord::Kind kind, const qx::dsc::WString& original,
                    const qx::dsc::WString& copy);
    /// Records a service this run stopped.
    void RecordStoppedService(const qx::dsc::WString& unit);
    /// Services a pending reset that this run replaces had stopped: the manifest names them too,
    /// so that a cancel or a restore can start them again.
    void CarryServices(std::vector<std::string> units) { carriedServices = std::move(units); }
    /// Keeps `archive` (a path in the backup root) whenever this run prunes.
    void Keep(const qx::dsc::WString& archive) { keptArchives.push_back(archive); }

    /// The services this run stopped, in order.
    const std::vector<std::string>& StoppedServices() const noexcept { return stoppedServices; }
    /// Where the backup ended up.
    const BackupRecord& Record() const noexcept { return record; }

    /// Archives this run's directory, keeps the newest archives and removes the directory;
    /// negative (said on standard error) on failure, after abandoning the backup.
    [[nodiscard]] std::int32_t Create();
    /// Marks the backup failed, says so, and removes what it left: this run's partial archive and
    /// its unarchived copy. Does nothing when already marked. Throws only std::bad_alloc.
    void Abandon();
    /// Writes the manifest of the recorded items into `directory` (this run's, ending in "/"),
    /// where CreateRunDirectory reserved its name; StatusFailure when it cannot be written.
    [[nodiscard]] std::int32_t WriteManifest(const qx::dsc::WString& directory);
    /// Zips `directory` into `archivePath` with the "zip" program; StatusFailure when it fails.
    [[nodiscard]] std::int32_t ArchiveDirectory(const qx::dsc::WString& archivePath,
                                                const qx::dsc::WString& directory);
    /// Checks `archivePath` against `directory`: every entry there must be a member of that name
    /// and size. StatusFailure (said on standard error) when any is missing.
    [[nodiscard]] std::int32_t VerifyArchive(const qx::dsc::WString& archivePath,
                                             const qx::dsc::WString& directory);
    /// Keeps the five newest "*.zip" archives of `backupRoot`, this run's own archive and the kept
    /// ones always among them; StatusFailure when listing or a deletion failed.
    [[nodiscard]] std::int32_t PruneBackups(const qx::dsc::WString& backupRoot);
    /// Removes `directory` and all it holds (nothing when empty); StatusFailure when that failed.
    [[nodiscard]] std::int32_t RemoveDirectory(const qx::dsc::WString& directory);

private:
    /// Writes the manifest into `dir`, archives it as currentArchive and checks the archive;
    /// StatusFailure (said on standard error) when any of it fails.
    [[nodiscard]] std::int32_t MakeArchive(const qx::dsc::WString& dir);

    /// One item whose copy is complete: it goes into the archive's manifest.
    struct BackedUpItem {
        ManifestRecord::Kind kind = ManifestRecord::Kind::File;
        qx::dsc::WString original;
        qx::dsc::WString copy;
    };

    Logger& logger;
    Place place;
    std::vector<BackedUpItem> backedUpItems;
    std::vector<std::string> stoppedServices;
    std::vector<std::string> carriedServices;
    std::vector<qx::dsc::WString> keptArchives;
    // This run's directory ending in "/", empty until made.
    qx::dsc::WString thisRunDirectory;
    BackupRecord record;
    // This run's archive: pruning never removes it.
    qx::dsc::WString currentArchive;
    // Why the backup root was refused, for the backup step's message.
    qx::dsc::NString backupRootProblem;
};
