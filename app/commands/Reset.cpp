#include "app/commands/Reset.h"

#include "app/Console.h"
#include "app/ExitStatus.h"
#include "app/PendingReset.h"
#include "app/reset/LinuxCore.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/RunLock.h"

#include <exception>

using qx::dsc::WString;
using qx::dsc::osdep::InterruptingSignal;
using qx::dsc::osdep::RunLock;

namespace {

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
    return AskYesNo("\nWould you like to proceed? (Y/N): ") ? 1 : 0;
}

// Says that another run holds the lock; that run's files are left alone.
std::int32_t RefuseBusy() {
    Print("\033[31mAnother run of the Kelmant Utility is in progress. Try again once it has "
          "finished.\033[0m\n");
    return kExitBusy;
}

} // namespace

std::int32_t RunReset() {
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
    bool pending = false;
    try {
        pending = ResetLooksPending();
    } catch (const std::exception&) {
    }
    if (pending) {
        Print("   Note: a reset scheduled by an earlier run is pending. Going on replaces it;\n"
              "   \"resetqxconfig --status\" shows it, \"resetqxconfig --cancel\" cancels it.\n\n");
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
