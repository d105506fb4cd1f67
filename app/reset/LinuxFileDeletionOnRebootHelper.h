#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <optional>
#include <vector>

/// Collects what the next boot must remove, and installs the boot-time cleanup: a root-only bash
/// script of removal lines and the one-shot unit that runs it before the stopped services. Nothing
/// is written before Finish, which installs both whole or neither.
class LinuxFileDeletionOnRebootHelper {
public:
    /// What the script requires before it removes anything: the backup of this run.
    enum class BackupKind { None, Archive, Directory };
    /// What a scheduled path was during the run; the script removes it only while it still is.
    enum class PathKind { NotLink, Link };

    /// One path the script removes.
    struct Removal {
        /// Bytes, absolute, without a trailing "/".
        qx::dsc::NString path;
        /// The parent directory as the system resolved it during the run.
        qx::dsc::NString resolvedParent;
        PathKind kind = PathKind::NotLink;
        /// Whether it was a directory at the run (a mount may sit on it); not read back.
        bool directory = false;
    };

    /// What an installed cleanup says, read back from its script and unit.
    struct Pending {
        /// What could be made of one file of the cleanup.
        enum class FileState { Absent, Read, Unreadable, Unrecognised };
        /// Whether systemctl reports the unit enabled; Unknown when not asked.
        enum class Enablement { Unknown, Disabled, Enabled };
        /// Where the script the unit runs lies: where this program puts it, where older versions
        /// put it (a folder any user can write), or anywhere else.
        enum class ScriptPlace { Ours, OlderForm, Elsewhere };

        FileState unit = FileState::Absent;
        FileState script = FileState::Absent;
        /// Why the unit or the script is Unreadable or Unrecognised.
        qx::dsc::NString unitProblem;
        qx::dsc::NString scriptProblem;
        Enablement enablement = Enablement::Unknown;
        /// The unit file's modification time (Unix time) when it is there.
        std::int64_t unitSeconds = 0;
        std::uint32_t unitNanoseconds = 0;
        /// The services the unit runs before (its "Before="), in order, when it was Read.
        std::vector<qx::dsc::NString> services;
        /// The script the fields below describe, bytes: the one the unit runs when it was Read,
        /// else this program's.
        qx::dsc::NString scriptPath;
        ScriptPlace scriptPlace = ScriptPlace::Ours;
        /// Whether the script is a regular file of root's (a link or another user's file is not).
        bool scriptIsRootsFile = false;
        /// Why the script's folder is not one only root can change; empty when it is.
        qx::dsc::NString scriptFolderProblem;
        /// What the script removes, in order, when it was Read.
        std::vector<Removal> removals;
        /// The backup the script requires first, when it was Read.
        BackupKind backupKind = BackupKind::None;
        qx::dsc::NString backupPath;
        std::uint64_t backupSize = 0;
        /// Scripts of this program that no unit runs: its own when the unit runs another, and the
        /// older form's when it is a regular file of root's that the unit does not run.
        std::vector<qx::dsc::NString> leftovers;

        /// True when the next boot runs the cleanup: the unit is there and enabled, and it runs
        /// this program's script, which is there, or something else (that may appear meanwhile).
        bool IsPending() const noexcept {
            return unit != FileState::Absent && enablement == Enablement::Enabled &&
                   (script != FileState::Absent || unit != FileState::Read ||
                    scriptPlace != ScriptPlace::Ours);
        }
    };

    /// Whether ReadPending asks systemctl if the unit is enabled.
    enum class EnablementQuery { AskSystemctl, Skip };

    /// What the unit at `unitPath` and the script it runs say (this program's, `scriptPath`,
    /// unless the unit names another), and which scripts are left over (`scriptPath`, and
    /// `olderScriptPath` when not empty); nothing when none of them is there. No file is followed
    /// when it is a link. With AskSystemctl and the unit there, runs "systemctl is-enabled -q" on
    /// the unit's name. Throws only std::bad_alloc and what starting systemctl throws.
    static std::optional<Pending> ReadPending(const qx::dsc::NString& scriptPath,
                                              const qx::dsc::NString& unitPath,
                                              const qx::dsc::NString& olderScriptPath,
                                              EnablementQuery query);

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
    /// be root's alone), writing its outcome to HistoryLogPath(), and the unit, each written to a
    /// new file, synced and renamed into place, the unit last, then enables the unit; a pending
    /// reset of an earlier run is replaced as a whole. Returns 0, or StatusFailure: then no unit is
    /// left enabled and no file of the cleanup stays, an earlier pending reset's included. Never
    /// throws but std::bad_alloc.
    [[nodiscard]] std::int32_t Finish(const qx::dsc::NString& scriptDirectory);

    /// The paths collected for removal, in the order they were added.
    std::vector<qx::dsc::NString> ScheduledPaths() const;
    /// Whether Finish replaced a reset that an earlier run had left pending.
    bool ReplacedPendingReset() const noexcept { return replacedPending; }
    /// Why Finish failed, for the history log; empty after a success.
    const qx::dsc::NString& FailureReason() const noexcept { return failure; }

    /// The script Finish would install at `scriptPath` for what was collected so far; it appends
    /// its outcome to the history log `historyLog` (bytes) and exits with 1 when it refused or
    /// did not remove everything.
    qx::dsc::NString ScriptText(const qx::dsc::NString& scriptPath,
                                const qx::dsc::NString& historyLog) const;
    /// The unit Finish would install to run the script at `scriptPath`.
    qx::dsc::NString UnitText(const qx::dsc::NString& scriptPath) const;

private:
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
