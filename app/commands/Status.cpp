/*
 * Gathers whether a reset is pending, the tail of the history log, the archive list and any
 * restore leftovers, and shows them either as prose or as one JSON document. ReadStatus does all
 * the reading once into a StatusView: the boot unit's path, the installed pending reset (asking
 * systemctl whether it is enabled) and the history tail. Both output paths then render that same
 * view, and ChooseShownHistory decides which log lines either one shows. The exit status comes
 * from the view alone, so the archive listing never changes it.
 */
#include "app/commands/Status.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/History.h"
#include "app/JsonOutput.h"
#include "app/Locations.h"
#include "app/PendingReset.h"
#include "app/commands/List.h"
#include "app/restore/RestoreLeftovers.h"
#include "qx/dsc/osdep/StandardOutput.h"

#include <string>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::RegularFileRead;
namespace osdep = qx::dsc::osdep;

namespace {

// How many runs of the history log --status shows.
constexpr std::size_t kRunsShown = 5;
// Without a run's start line in what was read, this many of the last lines are shown instead.
constexpr std::size_t kLinesShown = 15;

// Which lines of the history log --status shows: the last runs, or without a run's start the
// last lines.
struct ShownHistory {
    enum class Unit { Runs, Lines };
    Unit unit = Unit::Runs;
    std::size_t first = 0;
};

// Returns the index of the first log line to show. With 20 lines and no run start, the unit is
// Lines and first = 20 - 15 = 5. With 7 run starts, first = runStarts[7 - 5] = runStarts[2], the
// start of the fifth-last run. With 3 run starts in a complete read, first stays 0, so lines
// before the first run are shown too.
ShownHistory ChooseShownHistory(const HistoryTail& log) {
    const std::vector<std::string>& lines = log.lines;
    const std::vector<std::size_t>& runStarts = log.runStarts;
    ShownHistory shown;
    if (runStarts.empty()) {
        shown.unit = ShownHistory::Unit::Lines;
        // The comparison keeps the subtraction from wrapping: a log of 10 lines starts at 0 and
        // shows all of them.
        shown.first = lines.size() > kLinesShown ? lines.size() - kLinesShown : 0;
    } else if (runStarts.size() > kRunsShown) {
        // What precedes the first run is shown only while it is the start of the log.
        shown.first = runStarts[runStarts.size() - kRunsShown];
    } else if (log.truncated) {
        // With at most five runs in a truncated read, the partial lines ahead of the first run
        // start are dropped.
        shown.first = runStarts.front();
    }
    return shown;
}

// The last runs of the history log, as the log has them.
void PrintHistory(const HistoryTail& log) {
    // The absent, unreadable and empty cases each print one sentence and return, so
    // ChooseShownHistory only ever sees a log with at least one line.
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
    if (lines.empty()) {
        Print("The history log " + Shown(logPath) + " is empty.\n");
        return;
    }
    const ShownHistory choice = ChooseShownHistory(log);
    std::string shown;
    if (choice.unit == ShownHistory::Unit::Lines) {
        shown = "Last runs (the last " + std::to_string(kLinesShown) + " lines of " +
                Shown(logPath) + "):\n";
    } else {
        shown = "Last runs (the last " + std::to_string(kRunsShown) + " runs of " + Shown(logPath) +
                "):\n";
    }
    // Every line from the chosen index to the end is shown, each indented by three spaces.
    for (std::size_t i = choice.first; i < lines.size(); ++i) {
        shown += "   " + Shown(lines[i]) + "\n";
    }
    Print(shown);
}

// The history log as "--status --json" has it.
Json HistoryJson(const HistoryTail& log) {
    // The state is "read" for every outcome other than Absent and Unreadable.
    Json history = Json::object();
    PutName(history, "path", HistoryLogPath());
    switch (log.outcome) {
    case RegularFileRead::Outcome::Absent:
        history["state"] = "absent";
        break;
    case RegularFileRead::Outcome::Unreadable:
        history["state"] = "unreadable";
        break;
    default:
        history["state"] = "read";
        break;
    }
    // The problem text is built from Data() and Size(), so its length comes from Size(); it is
    // null unless the log was unreadable.
    history["problem"] = log.outcome == RegularFileRead::Outcome::Unreadable
                             ? Json(std::string(log.problem.Data(), log.problem.Size()))
                             : Json(nullptr);
    Json lines = Json::array();
    // An absent or unreadable log yields an empty last_runs array; otherwise the same lines as the
    // prose, without saying whether they are runs or lines.
    if (log.outcome != RegularFileRead::Outcome::Absent &&
        log.outcome != RegularFileRead::Outcome::Unreadable) {
        for (std::size_t i = ChooseShownHistory(log).first; i < log.lines.size(); ++i) {
            lines.push_back(Shown(log.lines[i]));
        }
    }
    history["last_runs"] = std::move(lines);
    return history;
}

// What --status reads before showing anything.
struct StatusView {
    NString unitPath;
    std::optional<Pending> pending;
    HistoryTail log;

    // kExitSuccess only when a Pending was read and reports itself pending; an empty optional
    // counts as nothing pending.
    std::int32_t Status() const {
        return pending && pending->IsPending() ? kExitSuccess : kExitNothingPending;
    }
};

// Everything is read here before anything is shown, which lets the JSON path do the whole read
// while standard output is diverted.
StatusView ReadStatus() {
    StatusView view;
    view.unitPath = BootUnitPath();
    view.pending =
        ReadInstalledPending(LinuxFileDeletionOnRebootHelper::EnablementQuery::AskSystemctl);
    view.log = ReadHistoryTail();
    return view;
}

} // namespace

std::int32_t ShowStatus(OutputFormat format) {
    if (format == OutputFormat::Json) {
        Json document = NewDocument("status");
        // Declared outside the diversion's scope so the status survives it; the default is
        // overwritten by the view.
        std::int32_t status = kExitNothingPending;
        {
            // What systemctl writes must not mix with the document.
            const osdep::StandardOutputToError diverted;
            const StatusView view = ReadStatus();
            status = view.Status();
            PutPendingJson(document, view.pending, view.unitPath, LastCleanupOutcome(view.log));
            document["history"] = HistoryJson(view.log);
            Json listing = Json::object();
            (void)PutArchiveList(listing);
            document["archives"] = std::move(listing["archives"]);
            document["backup_root"] = std::move(listing["backup_root"]);
            document["restore_leftovers"] = RestoreLeftoversJson();
        }
        // Printed after the scope has ended, once standard output is restored, so only the
        // document goes there.
        PrintJson(document);
        return status;
    }
    // The prose path reads without the diversion and prints each part separated by blank lines.
    const StatusView view = ReadStatus();
    PrintPending(view.pending, view.unitPath, LastCleanupOutcome(view.log));
    Print("\n");
    PrintHistory(view.log);
    Print("\n");
    (void)PrintArchiveList();
    PrintRestoreLeftovers();
    return view.Status();
}
