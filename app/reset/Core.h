#pragma once

#include "app/Backup.h"
#include "app/Logger.h"
#include "qx/dsc/StringBase.h"

#include <cstdint>

/// One reset: fixes the order of the steps; a platform supplies the operations. The backup
/// methods hand over to this run's Backup.
class Core {
public:
    Core();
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
    [[nodiscard]] virtual std::int32_t StopServices() = 0;
    /// Resets the configuration store's directories; negative on failure.
    [[nodiscard]] virtual std::int32_t ResetStoreData() = 0;
    /// Resets the configured files; negative on failure.
    [[nodiscard]] virtual std::int32_t ResetConfigurationFiles() = 0;
    /// Installs the boot-time cleanup and asks whether to reboot now.
    [[nodiscard]] virtual std::int32_t OfferReboot() = 0;
    /// The store's data dictionaries directory under `base`.
    virtual qx::dsc::WString GetDataDictionariesDirectory(const qx::dsc::WString& base) = 0;

    /// Closes the vendor's setup tool and runs the sequence: 5 when the backup failed, 6 when it
    /// succeeded but another step failed, 0 when everything was done.
    [[nodiscard]] std::int32_t Execute();
    /// The steps in order; the result is the backup step's status. Never throws.
    [[nodiscard]] std::int32_t RunSequence();
    /// Whether a step other than the backup reported a failure in this run.
    bool AnyOtherStepFailed() const noexcept { return otherStepFailed; }
    /// Appends `message` to the history log, creating this run's directories first.
    void Log(const qx::dsc::WString& message);
    /// This run's backup directory ending in "/", created on first use; empty while it cannot be.
    qx::dsc::WString GetBackupDirectory();
    /// Archives this run's backup directory and keeps the newest archives; negative on failure.
    [[nodiscard]] std::int32_t CreateBackup();

    /// Zips `directory` into `archivePath` with the "zip" program; StatusFailure when it fails.
    [[nodiscard]] std::int32_t ArchiveDirectory(const qx::dsc::WString& archivePath,
                                                const qx::dsc::WString& directory);
    /// Keeps the five newest "*.zip" archives of `backupRoot`, this run's own archive and those the
    /// backup was asked to keep always among them; StatusFailure when a deletion failed.
    [[nodiscard]] std::int32_t PruneBackups(const qx::dsc::WString& backupRoot);
    /// Checks `archivePath` against the run's directory `directory`: every entry there must be a
    /// member of that name and size. StatusFailure (said on standard error) when any is missing.
    [[nodiscard]] std::int32_t VerifyArchive(const qx::dsc::WString& archivePath,
                                             const qx::dsc::WString& directory);
    /// Removes this run's backup directory; StatusFailure when that failed.
    [[nodiscard]] std::int32_t RemoveBackupDirectory(const qx::dsc::WString& directory);

protected:
    /// Marks the run as not having done everything; the exit status then says so.
    void RecordStepFailure() noexcept { otherStepFailed = true; }
    // Declared before the backup, which writes to it.
    Logger logger;
    /// This run's backup: its directory, what went into it, and the archive.
    Backup backup;

private:
    /// Ends a run that a signal interrupted: says so on the console and in the history log, and
    /// removes this run's directory (nothing of it is scheduled). Returns 128 + the signal.
    [[nodiscard]] std::int32_t EndInterruptedRun(int signal);
    bool otherStepFailed = false;
};
