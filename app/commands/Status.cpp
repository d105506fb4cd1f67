#include "app/commands/Status.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/History.h"
#include "app/Locations.h"
#include "app/PendingReset.h"
#include "app/commands/List.h"
#include "app/restore/RestoreLeftovers.h"

#include <string>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::RegularFileRead;

namespace {

// How many runs of the history log --status shows.
constexpr std::size_t kRunsShown = 5;
// Without a run's start line in what was read, this many of the last lines are shown instead.
constexpr std::size_t kLinesShown = 15;

// The last runs of the history log, as the log has them.
void PrintHistory(const HistoryTail& log) {
    const WString logPath = HistoryLogPath();
    if (log.outcome == RegularFileRead::Outcome::Absent) {
        Print("No history log at " + Shown(logPath) + ".\n");
        return;
    }
    if (log.outcome == RegularFileRead::Outcome::Unreadable) {
        Print("The history log " + Shown(logPath) +
              " cannot be read: " + std::string(log.problem.Data()) + ".\n");
        return;
    }
    const std::vector<std::string>& lines = log.lines;
    const std::vector<std::size_t>& runStarts = log.runStarts;
    if (lines.empty()) {
        Print("The history log " + Shown(logPath) + " is empty.\n");
        return;
    }
    std::size_t first = 0;
    std::string shown;
    if (runStarts.empty()) {
        first = lines.size() > kLinesShown ? lines.size() - kLinesShown : 0;
        shown = "Last runs (the last " + std::to_string(kLinesShown) + " lines of " +
                Shown(logPath) + "):\n";
    } else {
        // What precedes the first run is shown only while it is the start of the log.
        if (runStarts.size() > kRunsShown) {
            first = runStarts[runStarts.size() - kRunsShown];
        } else if (log.truncated) {
            first = runStarts.front();
        }
        shown = "Last runs (the last " + std::to_string(kRunsShown) + " runs of " + Shown(logPath) +
                "):\n";
    }
    for (std::size_t i = first; i < lines.size(); ++i) {
        shown += "   " + Shown(lines[i]) + "\n";
    }
    Print(shown);
}

} // namespace

std::int32_t ShowStatus() {
    const NString unitPath = BootUnitPath();
    const std::optional<Pending> pending =
        ReadInstalledPending(LinuxFileDeletionOnRebootHelper::EnablementQuery::AskSystemctl);
    const HistoryTail log = ReadHistoryTail();
    PrintPending(pending, unitPath, LastCleanupOutcome(log));
    Print("\n");
    PrintHistory(log);
    Print("\n");
    (void)PrintArchiveList();
    PrintRestoreLeftovers();
    return pending && pending->IsPending() ? kExitSuccess : kExitNothingPending;
}
