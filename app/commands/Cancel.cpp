#include "app/commands/Cancel.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/History.h"
#include "app/Locations.h"
#include "app/PendingReset.h"
#include "app/Systemctl.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/OwnedFile.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RegularFile.h"
#include "qx/dsc/osdep/RunLock.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::ErrorText;
using qx::dsc::osdep::InterruptingSignal;
using qx::dsc::osdep::RunLock;
namespace osdep = qx::dsc::osdep;

namespace {

using Helper = LinuxFileDeletionOnRebootHelper;

constexpr char kRed[] = "\033[31m";
constexpr char kPlain[] = "\033[0m";

// Removes `path` (bytes) itself, a link included; true when it is gone.
bool RemoveEntry(const NString& path, std::string& problem) {
    const int error = osdep::RemoveFile(std::string(path.Data(), path.Size()));
    if (error == 0 || error == ENOENT) {
        return true;
    }
    problem = osdep::ErrorText(error).Data();
    return false;
}

// The cancellation's history-log entry: what the next boot would have removed.
WString CancellationEntry(const Pending& pending, const NString& scriptPath) {
    WString entry = WString(L"Pending reset cancelled: ") + HistoryTimeNow();
    if (pending.script != Pending::FileState::Read) {
        const std::string reason =
            pending.script == Pending::FileState::Absent
                ? "the script " + Shown(scriptPath) + " was missing"
                : FileProblem("the script", scriptPath, pending.scriptProblem);
        return entry +
               WideName("; what the next boot would have removed is unknown (" + reason + ").\n");
    }
    if (pending.removals.empty()) {
        return entry + WString(L"; the next boot would have removed nothing.\n");
    }
    entry.Append(L"; the next boot would have removed:\n");
    for (const Helper::Removal& removal : pending.removals) {
        entry.Append(L"\t");
        entry.Append(WideName(removal.path));
        entry.Append(L"\n");
    }
    return entry;
}

// The services the cancelled run had stopped, and whether each is known not to run now.
struct StoppedList {
    enum class Activity { Unknown, NotRunning };
    std::vector<NString> services;
    Activity activity = Activity::Unknown;
};

// Those the archive's manifest records, else those the unit ran before that are not running now.
StoppedList StoppedServices(const Pending& pending) {
    if (std::optional<std::vector<NString>> recorded = ManifestServices(pending)) {
        return StoppedList{std::move(*recorded), StoppedList::Activity::Unknown};
    }
    StoppedList list{{}, StoppedList::Activity::NotRunning};
    for (const NString& service : pending.services) {
        if (std::any_of(list.services.begin(), list.services.end(),
                        [&](const NString& known) { return known.CompareExact(service) == 0; })) {
            continue;
        }
        if (RunSystemctl({WString(L"is-active"), WString(L"-q"), WideName(service)}) != 0) {
            list.services.push_back(service);
        }
    }
    return list;
}

// Starts each of `services` and says so on the console and in the history log; false when a
// start failed.
bool StartServices(const std::vector<NString>& services) {
    bool allStarted = true;
    for (const NString& service : services) {
        const std::int32_t code = RunSystemctl({WString(L"start"), WideName(service)});
        if (code == 0) {
            Print("Started " + Shown(service) + ".\n");
            (void)AppendToHistory(WString(L"Started service ") + WideName(service) +
                                  WString(L" again.\n"));
        } else {
            allStarted = false;
            Print(std::string(kRed) + "Starting " + Shown(service) +
                  " failed: systemctl exited with " + std::to_string(code) + "." + kPlain + "\n");
            (void)AppendToHistory(WString(L"Failed starting service ") + WideName(service) +
                                  WideName(" with error code " + std::to_string(code) + "\n"));
        }
    }
    return allStarted;
}

// Starts `stopped` again: asks first, or (--no-prompt) starts those not running now without
// asking; false when a start failed.
bool StartServicesAgain(const StoppedList& stopped) {
    if (stopped.services.empty()) {
        return true;
    }
    std::string list = "\nThe pending reset had stopped these services:\n";
    for (const NString& service : stopped.services) {
        list += "   " + Shown(service) + "\n";
    }
    Print(list);
    if (noPrompt == 0) {
        if (!AskYesNo("\nWould you like to start them again? (Y/N): ")) {
            return true;
        }
        return StartServices(stopped.services);
    }
    // Unattended, nobody is there to start them later: those not running now are started.
    std::vector<NString> notRunning;
    for (const NString& service : stopped.services) {
        if (stopped.activity == StoppedList::Activity::NotRunning ||
            RunSystemctl({WString(L"is-active"), WString(L"-q"), WideName(service)}) != 0) {
            notRunning.push_back(service);
        } else {
            Print(Shown(service) + " is running already.\n");
        }
    }
    return StartServices(notRunning);
}

// Removes the script of an older version, unless it is a link or not root's; what was done, for
// the console and the history log, and whether it failed.
std::string RemoveOlderScript(const NString& path, std::vector<std::string>& failures) {
    NString why;
    switch (osdep::RemoveOwnedFile(path, 0, &why)) {
    case osdep::OwnedFileRemoval::Removed:
        return "The script " + Shown(path) + " was removed.";
    case osdep::OwnedFileRemoval::Absent:
        return std::string();
    case osdep::OwnedFileRemoval::LeftAlone:
        break;
    }
    const std::string reason(why.Data(), why.Size());
    if (reason == "is a symbolic link" || reason == "is not a regular file" ||
        reason.starts_with("belongs to user")) {
        return "The script " + Shown(path) + " " + reason + ": it was left alone.";
    }
    failures.push_back("the script " + Shown(path) + " could not be removed: " + reason);
    return std::string();
}

// Ends an interrupted cancellation: the console and the history log say so.
std::int32_t Interrupted(int signal) {
    (void)AppendToHistory(WideName("Run interrupted by signal " + std::to_string(signal) + ".\n"));
    Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
    return 128 + signal;
}

} // namespace

std::int32_t CancelPendingReset() {
    // Held from the start: what is shown is what is cancelled, and a reset started meanwhile is
    // refused.
    RunLock lock;
    if (lock.TryLock(ToolDataDirectory(), RunLock::Creation::MissingIsFine) ==
        RunLock::Outcome::Busy) {
        Print(std::string(kRed) +
              "Another run of the Kelmant Utility is in progress. Try again once it has "
              "finished." +
              kPlain + "\n");
        return kExitBusy;
    }
    const NString unitPath = BootUnitPath();
    const std::optional<Pending> pending =
        ReadInstalledPending(LinuxFileDeletionOnRebootHelper::EnablementQuery::AskSystemctl);
    if (!pending) {
        Print("No reset is pending: there is nothing to cancel.\n");
        return kExitNothingPending;
    }
    PrintPending(pending, unitPath, std::nullopt);
    if (noPrompt == 0) {
        const bool accepted = AskYesNo("\nWould you like to cancel the pending reset? (Y/N): ");
        if (const int signal = InterruptingSignal(); signal != 0) {
            Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
            return 128 + signal;
        }
        if (!accepted) {
            Print("The pending reset stays as it was.\n");
            return kExitDeclined;
        }
    } else {
        Print("\n");
    }
    // Interrupted before anything changed: the reset stays pending as it was.
    if (const int signal = InterruptingSignal(); signal != 0) {
        Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
        return 128 + signal;
    }
    // From here on the cancellation is one step: a signal ends the run only once it is complete,
    // so that the unit and its script are never left half removed.
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    if (pending->unit != Pending::FileState::Absent) {
        const std::int32_t code =
            RunSystemctl({WString(L"disable"), WString(L"-q"), WString(kBootUnitName)});
        if (code != 0) {
            failures.push_back("systemctl disable exited with " + std::to_string(code));
        }
    }
    std::string problem;
    if (!RemoveEntry(unitPath, problem)) {
        failures.push_back("the unit " + Shown(unitPath) + " could not be removed: " + problem);
    }
    const NString ownScript = BootScriptPath();
    if (!RemoveEntry(ownScript, problem)) {
        failures.push_back("the script " + Shown(ownScript) + " could not be removed: " + problem);
    }
    // An older version's script goes only while it is root's own file; another script the unit
    // ran is not this program's to remove.
    const NString olderScript(kOlderBootScriptPath);
    const bool olderScriptIsPart = pending->scriptPlace == Pending::ScriptPlace::OlderForm ||
                                   std::any_of(pending->leftovers.begin(), pending->leftovers.end(),
                                               [&](const NString& leftover) {
                                                   return leftover.CompareExact(olderScript) == 0;
                                               });
    if (olderScriptIsPart) {
        if (const std::string note = RemoveOlderScript(olderScript, failures); !note.empty()) {
            notes.push_back(note);
        }
    }
    if (pending->scriptPlace == Pending::ScriptPlace::Elsewhere &&
        pending->script != Pending::FileState::Absent) {
        notes.push_back("The script " + Shown(pending->scriptPath) +
                        " that the unit ran is not this program's: it was left alone.");
    }
    if (const std::int32_t code = RunSystemctl({WString(L"daemon-reload")}); code != 0) {
        failures.push_back("systemctl daemon-reload exited with " + std::to_string(code));
    }
    WString entry = CancellationEntry(*pending, pending->scriptPath);
    for (const std::string& note : notes) {
        entry.Append(WideName(note + "\n"));
    }
    for (const std::string& failure : failures) {
        entry.Append(WideName("Cancelling the pending reset failed: " + failure + ".\n"));
    }
    if (const std::optional<std::string> logProblem = AppendToHistory(entry)) {
        failures.push_back("the history log could not be written: " + *logProblem);
    }
    for (const std::string& note : notes) {
        Print(note + "\n");
    }
    for (const std::string& failure : failures) {
        Print(std::string(kRed) + "Cancelling the pending reset failed: " + failure + "." + kPlain +
              "\n");
    }
    if (failures.empty()) {
        Print("The pending reset was cancelled: the next boot removes nothing.\n");
    }
    if (const int signal = InterruptingSignal(); signal != 0) {
        return Interrupted(signal);
    }
    const bool started = StartServicesAgain(StoppedServices(*pending));
    if (const int signal = InterruptingSignal(); signal != 0) {
        return Interrupted(signal);
    }
    return failures.empty() && started ? kExitSuccess : kExitStepFailed;
}
