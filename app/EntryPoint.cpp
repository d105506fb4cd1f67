#include "app/EntryPoint.h"

#include "app/CommandLine.h"
#include "app/Console.h"
#include "app/ExitStatus.h"
#include "app/StepGuard.h"
#include "app/commands/Cancel.h"
#include "app/commands/DryRun.h"
#include "app/commands/List.h"
#include "app/commands/Reset.h"
#include "app/commands/Restore.h"
#include "app/commands/Status.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/ProcessState.h"

#include <cstdio>
#include <exception>

namespace osdep = qx::dsc::osdep;
using qx::dsc::WString;
using qx::dsc::osdep::CatchInterruptions;
using qx::dsc::osdep::InterruptingSignal;

namespace {

void PrintHelp() {
    Print("   Usage: resetqxconfig [OPTION]...\n"
          "\n"
          "   Without a command: reset the QX configuration data. Asks first, backs the data up,\n"
          "   schedules its removal for the next boot, then offers to reboot.\n"
          "\n"
          "   --no-prompt         Skip the first question (the reboot question is still asked);\n"
          "                       with --cancel or --restore, skip their confirmation.\n"
          "   --delay             Wait 2 seconds before starting.\n"
          "   --dry-run           Show what a reset (or --restore) would do; change nothing.\n"
          "   --status            Show whether a reset is pending, the last runs, the archives.\n"
          "   --cancel            Cancel the pending reset.\n"
          "   --list              List the backup archives, newest first.\n"
          "   --restore ARCHIVE   Put a backup back: a name from --list, \"latest\", or a path\n"
          "                       (root's own file, in folders only root can write).\n"
          "   --json              With --status, --list or --dry-run: print one JSON\n"
          "                       document instead (format 1, see the manual page).\n"
          "   --help              Show this help.\n"
          "   --version           Show the version.\n"
          "   Any other argument is refused; \"--restore -- -name.zip\" names an archive\n"
          "   starting with \"-\".\n"
          "\n"
          "   Exit status: 0 done, 1 not superuser, 2 usage error, 3 nothing pending,\n"
          "   4 restore refused, 5 backup failed, 6 another step failed, 75 another run in\n"
          "   progress, 125 declined, 128+N interrupted by signal N.\n");
    Print("\n");
}

// The banner every prose output starts with.
void PrintBanner() {
    Print("#################################\n");
    Print("   Kelmant Utility\n");
    Print("#################################\n");
    Print("\n");
}

// Says that the superuser is needed, as the reset always did.
std::int32_t RefuseNotSuperuser() {
    Print("\033[31mLaunch the Kelmant Utility with superuser permissions.\033[0m\n");
    return kExitNotSuperuser;
}

} // namespace

std::int32_t RunResetUtility(int argc, char** argv) {
    // From the first line on: a console that goes away must not end the run midway, and children
    // are reaped by their waits alone.
    CatchInterruptions();
    // A mistyped option never leads to a reset: it is refused before anything else happens.
    const CommandLine line = ParseCommandLine(argc, argv);
    if (!line.problem.empty()) {
        std::fprintf(stderr, "resetqxconfig: %s\n%s", line.problem.c_str(), kUsageLine);
        std::fflush(stderr);
        return kExitUsage;
    }
    if (line.command == Command::Version) {
        Print("resetqxconfig " RESETQXCONFIG_VERSION "\n");
        return kExitSuccess;
    }
    // A document is all that --json writes: no banner before it.
    if (line.format == OutputFormat::Text) {
        PrintBanner();
    }
    if (line.command == Command::Help) {
        PrintHelp();
        return kExitSuccess;
    }
    const bool changesSystem =
        line.command == Command::Reset || line.command == Command::Cancel ||
        (line.command == Command::Restore && line.restoreMode == RestoreMode::Restore);
    if (changesSystem && !osdep::RealUserIsRoot()) {
        return RefuseNotSuperuser();
    }
    // The history log, the archives and the copies must not be writable by others, whatever umask
    // the administrator's shell has; stricter umasks are kept.
    osdep::WidenFileCreationMask(022);
    try {
        switch (line.command) {
        case Command::DryRun:
            return ShowDryRun(line.format);
        case Command::Status:
            return ShowStatus(line.format);
        case Command::Cancel:
            return CancelPendingReset();
        case Command::List:
            return ListArchives(line.format);
        case Command::Restore:
            return RestoreArchive(line.archive, line.restoreMode, line.format);
        default:
            return RunReset();
        }
    } catch (const std::exception& exception) {
        ReportStepException(&exception);
    } catch (...) {
        ReportStepException(nullptr);
    }
    if (line.format == OutputFormat::Json) {
        // Standard output holds a document or nothing.
        std::fprintf(stderr, "resetqxconfig: stopped because of an unexpected error\n");
        std::fflush(stderr);
        return kExitInternalError;
    }
    Print("\033[31mThe Kelmant Utility stopped because of an unexpected error.\033[0m\n");
    return kExitInternalError;
}
