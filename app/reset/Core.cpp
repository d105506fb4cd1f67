/*
 * Runs one reset in a fixed order: a start line in the history, stopping the services, resetting
 * the store data and the configured files, a readiness line, the backup, and finally the reboot
 * offer. Each step is a virtual that a platform subclass supplies, wrapped in GuardStep, which
 * treats a negative result as failure; log writes go through GuardQuietly. After each stage an
 * interrupting signal ends the sequence, and Execute turns that into EndInterruptedRun. A failed
 * backup shows in RunSequence's result, while other failures set otherStepFailed; Execute maps
 * both to the exit status. The backup methods forward to the Backup member.
 */
#include "app/reset/Core.h"

#include "app/Console.h"
#include "app/ExitStatus.h"
#include "app/FormatLine.h"
#include "app/StepGuard.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/SleepMilliseconds.h"
#include "qx/dsc/osdep/path.h"

#include <cstdlib>

using qx::dsc::WString;
using qx::dsc::osdep::InterruptingSignal;
namespace osdep = qx::dsc::osdep;

// The backup asks this engine, through its overridable operations, where its root lies.
Core::Core()
    : backup(logger, {[this] { return GetDataDirectory(); },
                      [this](const WString& path) { CreateDirectory(path); }}) {}

void Core::CreateDirectory(const WString& path) {
    osdep::CreateDirectories(path);
}

std::int32_t Core::Execute() {
    // A non-zero delayRequested waits two seconds before anything else.
    if (delayRequested != 0) {
        osdep::SleepMilliseconds(2000);
    }
    // Closes the vendor's setup tool and waits until every instance has ended; finding none is
    // fine.
    [[maybe_unused]] int ignored = std::system("killall -qw QXDravell.exe");
    const std::int32_t backupStatus = RunSequence();
    // The signal is checked before the backup status, so an interrupted run returns 128 + signal
    // (130 for SIGINT) even if its backup failed.
    if (const int signal = InterruptingSignal(); signal != 0) {
        return EndInterruptedRun(signal);
    }
    // A failed backup wins over other failures: backup -1 gives kExitBackupFailed, while backup 0
    // with a failed stop gives kExitStepFailed.
    if (backupStatus < 0) {
        return kExitBackupFailed;
    }
    return otherStepFailed ? kExitStepFailed : 0;
}

std::int32_t Core::RunSequence() {
    // The start line is best-effort: a run is not held up by its own history.
    GuardQuietly([&] {
        osdep::AbsTime now = osdep::Now();
        const WString time = osdep::AbsTimeToString(now, nullptr, nullptr, 0, 1, false, nullptr, 0);
        Log(FormatLine(128, L"Kelmant Utility started at: %ls\n", time.Data()));
    });

    Print("Stopping the QX Configuration Manager and dependent services...\n");
    // A failed stop is recorded, but the reset steps below still run.
    const std::int32_t stopStatus = GuardStep([&] { return StopServices(); });
    if (stopStatus < 0) {
        RecordStepFailure();
        PrintErrorLine("Stopping the QX Configuration Manager and dependent services failed!\n",
                       stopStatus);
        GuardQuietly([&] { Log(L"Step failed: stopping the services.\n"); });
    }
    // An interrupted run ends after the step in progress: nothing more is changed.
    if (InterruptingSignal() != 0) {
        // This 0 is never the exit status: Execute sees the same signal and returns through
        // EndInterruptedRun.
        return 0;
    }

    Print("Resetting configuration data...\n");
    const std::int32_t storeStatus = GuardStep([&] { return ResetStoreData(); });
    // Both reset steps run even when the first fails; only one error line is printed, the store's
    // when both failed.
    const std::int32_t filesStatus = GuardStep([&] { return ResetConfigurationFiles(); });
    if (storeStatus < 0 || filesStatus < 0) {
        RecordStepFailure();
    }
    if (storeStatus < 0) {
        PrintErrorLine("Configuration data reset failed!\n", storeStatus);
    } else if (filesStatus < 0) {
        PrintErrorLine("Configuration data reset failed!\n", filesStatus);
    }
    if (storeStatus < 0) {
        GuardQuietly([&] { Log(L"Step failed: resetting the store's data.\n"); });
    }
    if (filesStatus < 0) {
        GuardQuietly([&] { Log(L"Step failed: resetting the configured files.\n"); });
    }

    if (InterruptingSignal() != 0) {
        return 0;
    }
    // The readiness line is guarded like a step, but its result is ignored and never recorded as a
    // failure.
    GuardStep([&] {
        Log(L"Reset finished. Ready to reboot system.\n");
        return 0;
    });

    Print("Creating a backup of the current configuration data...\n");
    const std::int32_t backupStatus = GuardStep([&] { return CreateBackup(); });
    // A backup failure is not passed to RecordStepFailure; it reaches Execute through the returned
    // status instead.
    if (backupStatus < 0) {
        // However the step ended, nothing of a failed backup is scheduled.
        GuardQuietly([&] { backup.Abandon(); });
        PrintErrorLine("Backup of the current configuration data failed!\n", backupStatus);
        GuardQuietly([&] { Log(L"Step failed: the backup.\n"); });
    } else {
        Print("\n\n");
    }

    if (InterruptingSignal() != 0) {
        return backupStatus;
    }
    // The reboot offer runs whether or not the backup succeeded.
    if (GuardStep([&] { return OfferReboot(); }) < 0) {
        RecordStepFailure();
    }
    return backupStatus;
}

std::int32_t Core::EndInterruptedRun(int signal) {
    GuardQuietly([&] { Log(FormatLine(128, L"Run interrupted by signal %d.\n", signal)); });
    // Copies not archived yet back up nothing that is scheduled.
    (void)backup.RemoveDirectory(backup.MadeDirectory());
    Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
    return 128 + signal;
}

void Core::Log(const WString& message) {
    (void)GetBackupDirectory();
    logger.Write(message);
}

WString Core::GetBackupDirectory() {
    return backup.Directory();
}

std::int32_t Core::CreateBackup() {
    return backup.Create();
}

std::int32_t Core::ArchiveDirectory(const WString& archivePath, const WString& directory) {
    return backup.ArchiveDirectory(archivePath, directory);
}

std::int32_t Core::PruneBackups(const WString& backupRoot) {
    return backup.PruneBackups(backupRoot);
}

std::int32_t Core::VerifyArchive(const WString& archivePath, const WString& directory) {
    return backup.VerifyArchive(archivePath, directory);
}

std::int32_t Core::RemoveBackupDirectory(const WString& directory) {
    return backup.RemoveDirectory(directory);
}
