/*
 * Reports the installed boot-time reset cleanup as console prose and as a JSON document, and reads
 * which services that run stopped from its archive's manifest. ReadInstalledPending gathers the
 * unit and the script into a Pending value. PrintPending and PutPendingJson show the same fields
 * from it and share one rule: a last boot's cleanup outcome is told only while no reset is
 * pending. ManifestServices and StoppedServicesOfPendingReset turn a Pending whose script this
 * program wrote into the services it stopped, each listed once, and give back nothing whenever a
 * step cannot tell.
 */
#include "app/PendingReset.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/Locations.h"
#include "app/Manifest.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/ProcessState.h"

#include <algorithm>
#include <ctime>
#include <string_view>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

using Helper = LinuxFileDeletionOnRebootHelper;

// The command that removes what is left of a cleanup.
constexpr char kCancelHint[] = "\"resetqxconfig --cancel\"";

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::int64_t seconds) {
    ::tzset();
    // The tzset call above is needed because localtime_r, unlike localtime, need not read the TZ
    // setting itself, so a changed zone could otherwise be missed.
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[64] = {};
    // A failed conversion gives the fallback phrase, and so does a text that does not fit the 64
    // bytes, where strftime returns 0; the phrase is worded to read well after "since".
    if (::localtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return "an unknown time";
    }
    return text;
}

// The folder that holds `path` (bytes, absolute).
std::string_view FolderOf(const NString& path) {
    // For "/etc/x.sh" the last slash is at 4 and the folder is "/etc"; a slash at 0 ("/x.sh"), or
    // no slash at all, keeps only the first character, which for an absolute path is "/".
    const std::uint32_t slash = path.ReverseFind('/');
    return std::string_view(path.Data(), slash == 0 || slash == NString::npos ? 1 : slash);
}

// What the history log says of the last run's cleanup, each line indented by `indent`.
std::string OutcomeLines(const CleanupOutcome& outcome, const std::string& indent) {
    std::string text;
    // Each line passes through Shown and ends with a newline, so the result can follow a heading
    // line as it is.
    for (const std::string& line : outcome.lines) {
        text += indent + Shown(line) + "\n";
    }
    return text;
}

} // namespace

// Gives "<what> <shown path>: <problem>", the form PrintPending puts in parentheses after "cannot
// be shown"; only the path goes through Shown.
std::string FileProblem(const char* what, const NString& path, const NString& problem) {
    return std::string(what) + " " + Shown(path) + ": " + std::string(problem.Data());
}

// Asks only whether each path exists and stops at the first one found, so the script path is
// looked at only when the unit is not there.
bool ResetLooksPending() {
    for (const NString& path : {BootUnitPath(), BootScriptPath()}) {
        if (osdep::EntryExists(std::string(path.Data(), path.Size()))) {
            return true;
        }
    }
    return false;
}

void PrintPending(const std::optional<Pending>& pending, const NString& unitPath,
                  const std::optional<CleanupOutcome>& outcome) {
    // With no cleanup installed, only the last boot's outcome is told, if there is one: Finished
    // means the scheduled reset was carried out, and any other kind is reported as a refusal.
    if (!pending) {
        if (!outcome) {
            Print("No reset is pending.\n");
        } else if (outcome->kind == CleanupOutcome::Kind::Finished) {
            Print("No reset is pending: the reset the last run scheduled was carried out at a "
                  "boot.\n" +
                  OutcomeLines(*outcome, "   "));
        } else {
            Print("No reset is pending: at a boot, the cleanup of the last run refused to remove "
                  "anything.\n" +
                  OutcomeLines(*outcome, "   "));
        }
        return;
    }
    const NString& scriptPath = pending->scriptPath;
    const bool unitThere = pending->unit != Pending::FileState::Absent;
    const bool scriptThere = pending->script != Pending::FileState::Absent;
    const bool ours = pending->scriptPlace == Pending::ScriptPlace::Ours;
    // The time is worked out before the branches but printed only where the reset is pending or
    // the unit is in place.
    const std::string since = LocalTimeText(pending->unitSeconds);
    if (pending->IsPending()) {
        Print("A reset is pending since " + since + ".\n");
    } else if (unitThere && scriptThere) {
        Print("No reset is pending: the unit " + Shown(unitPath) + " (since " + since +
              ") and the script " + Shown(scriptPath) +
              " are there, but the unit is not "
              "enabled.\n");
    } else if (unitThere) {
        Print("No reset is pending, but the boot-time cleanup is incomplete: the unit " +
              Shown(unitPath) + " is there (since " + since + "), the script " + Shown(scriptPath) +
              " is missing.\n");
    } else if (scriptThere) {
        Print("No reset is pending, but the boot-time cleanup is incomplete: the script " +
              Shown(scriptPath) + " is there, the unit " + Shown(unitPath) + " is missing.\n");
    } else {
        // With neither the unit nor the script at its place, the leftover scripts listed further
        // down are what this message leads to.
        Print("No reset is pending, but a boot-time script is left over.\n");
    }
    // All detail lines are gathered into one string and go out in a single Print, indented three
    // spaces, with removals at six.
    std::string details;
    // The warnings about place, folder and ownership are given only when the unit was read,
    // because the unit names the script path they judge.
    if (pending->unit == Pending::FileState::Read) {
        details += "   The unit runs the script " + Shown(scriptPath) + ".\n";
        // A script outside this program's place gets an explanation that depends on whether it is
        // the older form or somewhere else; a missing or unrecognised script there is flagged
        // because the unit would still run whatever stands at that path.
        if (!ours) {
            details += "   Warning: this program puts its script at " + Shown(BootScriptPath()) +
                       (pending->scriptPlace == Pending::ScriptPlace::OlderForm
                            ? "; older versions put it in a folder any user can write.\n"
                            : "; this unit runs another one.\n");
        }
        if (!pending->scriptFolderProblem.IsEmpty()) {
            details += "   Warning: the script's folder " + Shown(FolderOf(scriptPath)) + " " +
                       std::string(pending->scriptFolderProblem.Data()) +
                       ": others can decide what runs as root at the next boot.\n";
        }
        if (!ours && scriptThere && !pending->scriptIsRootsFile) {
            details += "   Warning: the script " + Shown(scriptPath) +
                       " is not a regular file of root's.\n";
        }
        if (!ours && !scriptThere) {
            details += "   The script " + Shown(scriptPath) +
                       " is not there: whatever is put there before the next boot runs.\n";
        }
        if (!ours && pending->script == Pending::FileState::Unrecognised) {
            details += "   Warning: the script " + Shown(scriptPath) +
                       " is not one this program writes: what it does cannot be told.\n";
        }
    }
    switch (pending->script) {
    case Pending::FileState::Read:
        // This break leaves the whole script switch, so an empty removal list prints no backup
        // line.
        if (pending->removals.empty()) {
            details += "   The script removes nothing.\n";
            break;
        }
        // The backup kind sets the lead-in: an archive is named with its recorded size, a
        // directory by its path, and None says nothing is removed while still listing the names.
        switch (pending->backupKind) {
        case Helper::BackupKind::Archive:
            details += "   If the archive " + Shown(pending->backupPath) +
                       " is still there with its " + std::to_string(pending->backupSize) +
                       " bytes, the script removes:\n";
            break;
        case Helper::BackupKind::Directory:
            details += "   If the backup directory " + Shown(pending->backupPath) +
                       " is still there, the script removes:\n";
            break;
        case Helper::BackupKind::None:
            details += "   The script removes nothing: its run made no backup. It names:\n";
            break;
        }
        // Each removal goes on its own line, with links marked so they can be told apart from
        // plain paths.
        for (const Helper::Removal& removal : pending->removals) {
            details += "      " + Shown(removal.path) +
                       (removal.kind == Helper::PathKind::Link ? " (a link)" : "") + "\n";
        }
        break;
    case Pending::FileState::Unreadable:
    case Pending::FileState::Unrecognised:
        details += "   What the script removes cannot be shown (" +
                   FileProblem("the script", scriptPath, pending->scriptProblem) + ").\n";
        // The rerun-as-root hint is added only for an unreadable script and only when the
        // effective user is not root; running as root would not help with an unrecognised script.
        if (pending->script == Pending::FileState::Unreadable && !osdep::EffectiveUserIsRoot()) {
            details += "   Only the superuser can read the script: run this as root to see it.\n";
        }
        break;
    case Pending::FileState::Absent:
        break;
    }
    switch (pending->unit) {
    case Pending::FileState::Read:
        if (pending->services.empty()) {
            details += "   The unit runs before no particular service.\n";
        } else {
            details += "   The unit runs before the services:";
            for (const NString& service : pending->services) {
                details += " " + Shown(service);
            }
            details += "\n";
        }
        break;
    case Pending::FileState::Unreadable:
    case Pending::FileState::Unrecognised:
        details += "   The services the unit runs before cannot be shown (" +
                   FileProblem("the unit", unitPath, pending->unitProblem) + ").\n";
        break;
    case Pending::FileState::Absent:
        break;
    }
    for (const NString& leftover : pending->leftovers) {
        details += "   Left over, run by no unit: the script " + Shown(leftover) + ".\n";
    }
    // When nothing is pending, the cancel hint covers what is left. When a reset is pending and
    // there are leftovers, it covers both. A pending reset with no leftovers gets no hint.
    if (!pending->IsPending()) {
        details += std::string("   ") + kCancelHint + " removes what is left of it.\n";
    } else if (!pending->leftovers.empty()) {
        details += std::string("   ") + kCancelHint +
                   " removes what is left over too, with the pending reset.\n";
    }
    // The last boot's outcome is added only when nothing is pending, the same condition
    // PutPendingJson uses for "last_cleanup".
    if (!pending->IsPending() && outcome) {
        details +=
            "   Since the last run, a boot ran its cleanup:\n" + OutcomeLines(*outcome, "      ");
    }
    Print(details);
}

namespace {

// Gives the "state" strings of the JSON; the return after the switch covers a value outside the
// listed enumerators.
const char* StateName(Pending::FileState state) {
    switch (state) {
    case Pending::FileState::Absent:
        return "absent";
    case Pending::FileState::Read:
        return "read";
    case Pending::FileState::Unreadable:
        return "unreadable";
    case Pending::FileState::Unrecognised:
        return "unrecognised";
    }
    return "unrecognised";
}

const char* PlaceName(Pending::ScriptPlace place) {
    switch (place) {
    case Pending::ScriptPlace::Ours:
        return "ours";
    case Pending::ScriptPlace::OlderForm:
        return "older";
    case Pending::ScriptPlace::Elsewhere:
        return "elsewhere";
    }
    return "elsewhere";
}

// An empty problem is written as null rather than as an empty string.
Json ProblemOrNull(const NString& problem) {
    return problem.IsEmpty() ? Json(nullptr) : Json(std::string(problem.Data(), problem.Size()));
}

} // namespace

void PutPendingJson(Json& document, const std::optional<Pending>& pending, const NString& unitPath,
                    const std::optional<CleanupOutcome>& outcome) {
    // A default-constructed Pending stands for "nothing installed", so every field below is read
    // the same way whether or not `pending` holds a value; only "pending", the script path and
    // "last_cleanup" check the optional itself.
    const Pending none;
    const Pending& seen = pending ? *pending : none;
    const bool unitThere = seen.unit != Pending::FileState::Absent;
    document["pending"] = pending && pending->IsPending();
    // "since" follows the unit alone: it is null when the unit is absent, even if a script is
    // there.
    document["since"] = unitThere ? Json(LocalTimeText(seen.unitSeconds)) : Json(nullptr);

    Json unit = Json::object();
    PutName(unit, "path", unitPath);
    unit["state"] = StateName(seen.unit);
    // Null when the unit is absent or its enablement is Unknown; otherwise true or false.
    unit["enabled"] = !unitThere || seen.enablement == Pending::Enablement::Unknown
                          ? Json(nullptr)
                          : Json(seen.enablement == Pending::Enablement::Enabled);
    unit["problem"] = ProblemOrNull(seen.unitProblem);
    document["unit"] = std::move(unit);

    Json script = Json::object();
    // With nothing installed, the path reported is where this program puts its script.
    PutName(script, "path", pending ? seen.scriptPath : BootScriptPath());
    script["state"] = StateName(seen.script);
    script["place"] = PlaceName(seen.scriptPlace);
    script["roots_file"] = seen.scriptIsRootsFile;
    script["folder_problem"] = ProblemOrNull(seen.scriptFolderProblem);
    script["problem"] = ProblemOrNull(seen.scriptProblem);
    document["script"] = std::move(script);

    // What the script requires and removes is known only when it was read.
    const bool scriptRead = seen.script == Pending::FileState::Read;
    // "backup" is null unless the script was read; inside it, "path" is null when empty and "size"
    // is set only for an archive.
    if (scriptRead) {
        Json backup = Json::object();
        switch (seen.backupKind) {
        case Helper::BackupKind::Archive:
            backup["kind"] = "archive";
            break;
        case Helper::BackupKind::Directory:
            backup["kind"] = "directory";
            break;
        case Helper::BackupKind::None:
            backup["kind"] = "none";
            break;
        }
        if (seen.backupPath.IsEmpty()) {
            backup["path"] = nullptr;
        } else {
            PutName(backup, "path", seen.backupPath);
        }
        backup["size"] =
            seen.backupKind == Helper::BackupKind::Archive ? Json(seen.backupSize) : Json(nullptr);
        document["backup"] = std::move(backup);
    } else {
        document["backup"] = nullptr;
    }
    // "removals", "services" and "leftovers" are always arrays, empty when there is nothing to
    // list, never null.
    Json removals = Json::array();
    for (const Helper::Removal& removal : seen.removals) {
        Json entry = PathObject(std::string_view(removal.path.Data(), removal.path.Size()));
        entry["link"] = removal.kind == Helper::PathKind::Link;
        removals.push_back(std::move(entry));
    }
    document["removals"] = std::move(removals);
    Json services = Json::array();
    for (const NString& service : seen.services) {
        services.push_back(Shown(service));
    }
    document["services"] = std::move(services);
    Json leftovers = Json::array();
    for (const NString& leftover : seen.leftovers) {
        leftovers.push_back(PathObject(std::string_view(leftover.Data(), leftover.Size())));
    }
    document["leftovers"] = std::move(leftovers);
    // As the prose: a cleanup that ran at a boot is told while no reset is pending.
    if (outcome && !(pending && pending->IsPending())) {
        Json cleanup = Json::object();
        cleanup["outcome"] =
            outcome->kind == CleanupOutcome::Kind::Finished ? "finished" : "refused";
        Json lines = Json::array();
        for (const std::string& line : outcome->lines) {
            lines.push_back(Shown(line));
        }
        cleanup["lines"] = std::move(lines);
        document["last_cleanup"] = std::move(cleanup);
    } else {
        document["last_cleanup"] = nullptr;
    }
}

std::optional<Pending> ReadInstalledPending(Helper::EnablementQuery query) {
    // Passes three paths: this program's script, its unit, and the place where an older version
    // put its script.
    return Helper::ReadPending(BootScriptPath(), BootUnitPath(), NString(kOlderBootScriptPath),
                               query);
}

std::optional<std::vector<NString>> ManifestServices(const Pending& pending) {
    // Only a script that was read, sits at this program's place and records an archive backup
    // leads to a manifest; anything else gives nullopt rather than an empty list.
    if (pending.script != Pending::FileState::Read ||
        pending.scriptPlace != Pending::ScriptPlace::Ours ||
        pending.backupKind != Helper::BackupKind::Archive) {
        return std::nullopt;
    }
    // An exception while reading the archive ends the same way as a missing manifest, in nullopt.
    try {
        if (const std::optional<Manifest> manifest = ReadArchiveManifest(
                WideName(std::string_view(pending.backupPath.Data(), pending.backupPath.Size())))) {
            std::vector<NString> services;
            for (const std::string& service : manifest->services) {
                const NString name(service.data(), static_cast<std::uint32_t>(service.size()));
                // Duplicates are dropped by exact comparison, keeping first-seen order:
                // ["a.service", "b.service", "a.service"] gives ["a.service", "b.service"].
                if (std::none_of(services.begin(), services.end(), [&](const NString& known) {
                        return known.CompareExact(name) == 0;
                    })) {
                    services.push_back(name);
                }
            }
            return services;
        }
    } catch (const std::exception&) {
        // An archive that cannot tell.
    }
    return std::nullopt;
}

std::vector<std::string> StoppedServicesOfPendingReset() noexcept {
    try {
        // Skip keeps systemctl out of this query; any exception, including one thrown while
        // reading, ends in an empty list, as noexcept requires.
        const std::optional<Pending> pending = ReadInstalledPending(Helper::EnablementQuery::Skip);
        std::vector<std::string> services;
        if (pending) {
            if (const std::optional<std::vector<NString>> recorded = ManifestServices(*pending)) {
                for (const NString& service : *recorded) {
                    services.emplace_back(service.Data(), service.Size());
                }
            }
        }
        return services;
    } catch (...) {
        // Whatever cannot be read tells nothing to carry over.
        return {};
    }
}
