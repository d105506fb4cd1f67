#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <vector>

/// Collects what the next boot must remove, and installs the boot-time cleanup: a root-only bash
/// script of removal lines and the one-shot unit that runs it before the stopped services. Nothing
/// is written before Finish, which installs both whole or neither.
class LinuxFileDeletionOnRebootHelper {
public:
    /// What the script requires before it removes anything: the backup of this run.
    enum class BackupKind { None, Archive, Directory };

    /// Collects nothing yet and writes nothing. Never throws but std::bad_alloc.
    LinuxFileDeletionOnRebootHelper();
    LinuxFileDeletionOnRebootHelper(const LinuxFileDeletionOnRebootHelper&) = delete;
    LinuxFileDeletionOnRebootHelper& operator=(const LinuxFileDeletionOnRebootHelper&) = delete;
    virtual ~LinuxFileDeletionOnRebootHelper();

    /// Schedules the removal of `path` (bytes, absolute): the boot-time line removes it only while
    /// it is what it was now (a link or not) and no component above it became a link meanwhile.
    /// Throws InvalidArgument for a relative path.
    void AddPath(const qx::dsc::NString& path);
    /// Orders the boot-time unit before the service `name`; duplicates are kept.
    void AddService(const qx::dsc::NString& name);
    /// The script removes nothing unless `path` (bytes) is still there at boot: an archive as a
    /// regular file of `size` bytes, or a directory.
    void RequireBackup(const qx::dsc::NString& path, BackupKind kind, std::uint64_t size);

    /// Installs the script in the directory `scriptDirectory` (created 0755 when missing; it must
    /// be root's alone) and the unit, each written to a new file, synced and renamed into place,
    /// the unit last, then enables the unit; a pending reset of an earlier run is replaced as a
    /// whole. Returns 0, or StatusFailure: then no unit is left enabled and no file of the
    /// cleanup stays, an earlier pending reset's included. Never throws but std::bad_alloc.
    std::int32_t Finish(const qx::dsc::NString& scriptDirectory);

    /// The paths collected for removal, in the order they were added.
    std::vector<qx::dsc::NString> ScheduledPaths() const;
    /// Whether Finish replaced a reset that an earlier run had left pending.
    bool ReplacedPendingReset() const noexcept { return replacedPending; }
    /// Why Finish failed, for the history log; empty after a success.
    const qx::dsc::NString& FailureReason() const noexcept { return failure; }

private:
    struct Removal {
        qx::dsc::NString path;
        // The parent directory as the system resolved it during the run.
        qx::dsc::NString resolvedParent;
        bool isLink = false;
    };

    qx::dsc::NString ScriptText(const qx::dsc::NString& scriptPath) const;
    qx::dsc::NString UnitText(const qx::dsc::NString& scriptPath) const;
    /// Takes away every file of the cleanup, an earlier run's included; best-effort.
    void Uninstall(const qx::dsc::NString& scriptPath);

    std::vector<Removal> removals;
    std::vector<qx::dsc::NString> services;
    qx::dsc::NString backupPath;
    BackupKind backupKind = BackupKind::None;
    std::uint64_t backupSize = 0;
    bool replacedPending = false;
    qx::dsc::NString failure;
};
