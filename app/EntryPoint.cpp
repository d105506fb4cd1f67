#include "app/EntryPoint.h"

#include "app/Console.h"
#include "app/Interruption.h"
#include "app/LinuxCore.h"
#include "app/RunLock.h"
#include "app/StepGuard.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

using qx::dsc::WString;

namespace {

constexpr std::int32_t kExitDeclined = 125;
// Another run holds the lock (sysexits' EX_TEMPFAIL: try again later).
constexpr std::int32_t kExitBusy = 75;
// An unexpected failure that escaped the engine (sysexits' EX_SOFTWARE).
constexpr std::int32_t kExitInternalError = 70;

void ScanOptions(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--delay") == 0) {
            delayRequested = 1;
        } else if (std::strcmp(argv[i], "--no-prompt") == 0) {
            noPrompt = 1;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            helpRequested = 1;
        }
    }
}

std::int32_t Confirm() {
    Print("   Clear QX configuration data and reset it to the default state.\n");
    Print("   - As a result, the system will require a reboot.\n");
    Print("\n");
    Print("   Warning: Dravell Utility will be automatically closed before resetting QX "
          "configuration data.\n");
    Print("   - If Dravell Utility is performing any operations, wait until they are complete "
          "before continuing.\n");
    Print("\n");
    Print("   Note: This operation clears only a subset of the configuration data.\n");
    Print("   - If you require all configuration data to be cleared, you must reinstall your "
          "operating system.\n");
    for (;;) {
        Print("\nWould you like to proceed? (Y/N): ");
        const std::int32_t answer = ReadYesNo();
        if (answer == 0 || answer == 1) {
            return answer;
        }
        // A closed input can never say yes: asking again would loop for ever.
        if (InputEnded()) {
            return 0;
        }
    }
}

// Says that another run holds the lock; that run's files are left alone.
std::int32_t RefuseBusy() {
    Print("\033[31mAnother run of the Kelmant Utility is in progress. Try again once it has "
          "finished.\033[0m\n");
    return kExitBusy;
}

std::int32_t RunEngine() {
    LinuxCore engine;
    WString dataDirectory;
    try {
        dataDirectory = engine.GetDataDirectory();
    } catch (const std::exception&) {
        // Without it nothing can be written there either; the run reports that itself.
    }
    // A run in progress is seen before any question: the lock is taken on what exists now, and
    // nothing is created before the operator says yes.
    RunLock lock;
    if (!dataDirectory.IsEmpty() &&
        lock.TryLock(dataDirectory, RunLock::Creation::MissingIsFine) == RunLock::Outcome::Busy) {
        return RefuseBusy();
    }
    const bool declined = noPrompt == 0 && Confirm() == 0;
    if (const int signal = InterruptingSignal(); signal != 0) {
        Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
        return 128 + signal;
    }
    if (declined) {
        return kExitDeclined;
    }
    if (!dataDirectory.IsEmpty() &&
        lock.TryLock(dataDirectory, RunLock::Creation::CreateMissing) == RunLock::Outcome::Busy) {
        return RefuseBusy();
    }
    return engine.Execute();
}

} // namespace

std::int32_t RunResetUtility(int argc, char** argv) {
    // An ignored SIGCHLD inherited from the caller would have the children reaped unseen and
    // every command's exit code reported as a failure.
    std::signal(SIGCHLD, SIG_DFL);
    // From the first line on: a console that goes away must not end the run midway.
    CatchInterruptions();
    Print("#################################\n");
    Print("   Kelmant Utility\n");
    Print("#################################\n");
    Print("\n");
    ScanOptions(argc, argv);
    if (helpRequested != 0) {
        Print("   --no-prompt  Perform the operation silently.\n");
        Print("\n");
        return 0;
    }
    if (getuid() != 0) {
        Print("\033[31mLaunch the Kelmant Utility with superuser permissions.\033[0m\n");
        return 1;
    }
    // The history log, the archives and the copies must not be writable by others, whatever umask
    // the administrator's shell has; stricter umasks are kept.
    umask(umask(0) | 022);
    try {
        return RunEngine();
    } catch (const std::exception& exception) {
        ReportStepException(&exception);
    } catch (...) {
        ReportStepException(nullptr);
    }
    Print("\033[31mThe Kelmant Utility stopped because of an unexpected error.\033[0m\n");
    return kExitInternalError;
}
