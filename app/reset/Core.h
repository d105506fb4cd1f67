#pragma once

#include "app/Logger.h"
#include "app/Manifest.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/AbsTimeToString.h"

#include <cstdint>
#include <string>
#include <vector>

/// The single failure status of the engine's steps; prints as -2147467259.
inline constexpr std::int32_t StatusFailure = static_cast<std::int32_t>(0x80004005u);

/// One reset: fixes the order of the steps; a platform supplies the operations.
class Core {
public:
    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    virtual ~Core() = default;

    /// The tool's data directory, without a trailing "/".
    virtual qx::dsc::WString GetDataDirectory() = 0;
    /// Hands `path` over for removal at the next boot; reports nothing.
    virtual void ScheduleDeletion(const wchar_t* path) = 0;
    /// Creates every missing directory of `path` (which ends in "/"), 0700 less the umask.
    virtual void CreateDirectory(const qx::dsc::WString& path);
    /// Stops the configuration services; negative on failure.
    virtual std::int32_t StopServices() = 0;
    /// Resets the configuration store's directories; negative on failure.
    virtual std::int32_t ResetStoreData() = 0;
    /// Resets the configured files; negative on failure.
    virtual std::int32_t ResetConfigurationFiles() = 0;
    /// Installs the boot-time cleanup and asks whether to reboot now.
    virtual std::int32_t OfferReboot() = 0;
    /// The store's data dictionaries directory under `base`.
    virtual qx::dsc::WString GetDataDictionariesDirectory(const qx::dsc::WString& base) = 0;

    /// Closes the vendor's setup tool and runs the sequence: 5 when the backup failed, 6 when it
    /// succeeded but another step failed, 0 when everything was done.
    std::int32_t Execute();
    /// The steps in order; the result is the backup step's status. Never throws.
    std::int32_t RunSequence();
    /// Whether a step other than the backup reported a failure in this run.
    bool AnyOtherStepFailed() const noexcept { return otherStepFailed; }
    /// Appends `message` to the history log, creating this run's directories first.
    void Log(const qx::dsc::WString& message);
    /// This run's backup directory ending in "/", created on first use; empty while it cannot be.
    qx::dsc::WString GetBackupDirectory();
    /// Archives this run's backup directory and keeps the newest archives; negative on failure.
    std::int32_t CreateBackup();

    /// Zips `directory` into `archivePath` with the "zip" program; StatusFailure when it fails.
    std::int32_t ArchiveDirectory(const qx::dsc::WString& archivePath,
                                  const qx::dsc::WString& directory);
    /// Keeps the five newest "*.zip" archives of `backupRoot`, this run's own archive and those in
    /// keptArchives always among them; StatusFailure when a deletion failed.
    std::int32_t PruneBackups(const qx::dsc::WString& backupRoot);
    /// Checks `archivePath` against the run's directory `directory`: every entry there must be a
    /// member of that name and size. StatusFailure (said on standard error) when any is missing.
    std::int32_t VerifyArchive(const qx::dsc::WString& archivePath,
                               const qx::dsc::WString& directory);
    /// Removes this run's backup directory; StatusFailure when that failed.
    std::int32_t RemoveBackupDirectory(const qx::dsc::WString& directory);

protected:
    /// Where this run's backup ended up, for the check the boot-time cleanup makes first.
    struct BackupRecord {
        /// None: nothing needed archiving; Failed: the backup could not be made, so nothing of
        /// this run may be scheduled.
        enum class Kind { None, Archive, Failed };
        Kind kind = Kind::None;
        qx::dsc::WString path;
        /// The archive's size in bytes.
        std::uint64_t size = 0;
    };

    /// One item whose copy is complete: it goes into the archive's manifest.
    struct BackedUpItem {
        ManifestRecord::Kind kind = ManifestRecord::Kind::File;
        qx::dsc::WString original;
        qx::dsc::WString copy;
    };

    /// Marks the run as not having done everything; the exit status then says so.
    void RecordStepFailure() noexcept { otherStepFailed = true; }
    /// Records an item whose copy in this run's directory is complete (kind Store, File or Link).
    void RecordBackedUpItem(ManifestRecord::Kind kind, const qx::dsc::WString& original,
                            const qx::dsc::WString& copy);
    /// Records a service this run stopped.
    void RecordStoppedService(const qx::dsc::WString& unit);
    /// Writes the manifest of the recorded items into `directory` (this run's, ending in "/"),
    /// where CreateRunDirectory reserved its name; StatusFailure when it cannot be written.
    std::int32_t WriteManifest(const qx::dsc::WString& directory);

    std::vector<BackedUpItem> backedUpItems;
    std::vector<std::string> stoppedServices;
    /// Services a pending reset that this run replaces had stopped: they go into this run's
    /// manifest too, so that a cancel or a restore can start them again.
    std::vector<std::string> carriedServices;
    /// Archives pruning keeps besides this run's own (a restore's source), as paths in the
    /// backup root.
    std::vector<qx::dsc::WString> keptArchives;

    Logger logger;
    qx::dsc::WString backupDirectory;
    BackupRecord backupRecord;

private:
    /// Ends a run that a signal interrupted: says so on the console and in the history log, and
    /// removes this run's directory (nothing of it is scheduled). Returns 128 + the signal.
    std::int32_t EndInterruptedRun(int signal);
    /// Writes the manifest into this run's directory `dir`, archives it as currentArchive and
    /// checks the archive; StatusFailure (said on standard error) when any of it fails.
    std::int32_t MakeArchive(const qx::dsc::WString& dir);
    /// Marks the backup failed, says so, and removes what it left: this run's partial archive and
    /// its unarchived copy. Does nothing when already marked.
    void AbandonBackup();
    /// Creates this run's directory in the checked backup root `root`, named after `now` or, when
    /// that name (or its archive) is taken, the next free second; returns it ending in "/".
    /// Throws when none can be made.
    qx::dsc::WString CreateRunDirectory(const qx::dsc::WString& root, qx::dsc::osdep::AbsTime now);

    // This run's archive: pruning never removes it.
    qx::dsc::WString currentArchive;
    // Why the backup root was refused, for the backup step's message.
    qx::dsc::NString backupRootProblem;
    bool otherStepFailed = false;
};
