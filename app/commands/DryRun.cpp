/*
 * Previews a reset without changing anything: the services it would stop, the store directories
 * and configured files it would back up, whether the directories that hold backups may be used,
 * the archive's name and what retention would prune, and what would be scheduled for the next
 * boot. GatherDryRun fills one DryRunReport by calling the gatherers in a fixed order, and each
 * gatherer records its problem lines through DryRunReport::Problem, so `problems` keeps them in
 * the order found. The same report is then rendered either as console prose (PrintDryRun) or as a
 * JSON document (DryRunJson), and ShowDryRun picks which. Both forms return kExitSuccess only when
 * no problem line was recorded.
 */
#include "app/commands/DryRun.h"

#include "app/Archives.h"
#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/JsonOutput.h"
#include "app/Locations.h"
#include "app/Systemctl.h"
#include "app/UnitName.h"
#include "app/reset/ConfigurationFiles.h"
#include "app/restore/RestoreLeftovers.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/ProcessState.h"
#include "qx/dsc/osdep/StandardOutput.h"
#include "qx/dsc/osdep/TrustedDirectory.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

// What a dry run finds out, gathered before anything is shown; the prose and the document are
// both made from it.

// One service a reset would stop, skip, or pass over as no valid unit name.
struct ServicePreview {
    // Stop when systemctl reports the unit active, Skip when it is not, Invalid when the name
    // fails IsValidUnitName; in JSON an Invalid service shows as "skip" with a null "running".
    enum class Action { Stop, Skip, Invalid };
    WString name;
    Action action = Action::Skip;
};

// A store directory or configured path, and what a reset would do with it.
struct ItemPreview {
    // Decides which heading an item is printed under and the JSON "section" value.
    enum class Section { Store, Configured };
    // What is at the path: the store's directory, a regular file, a link, something else, or
    // nothing.
    enum class Kind { Store, File, Link, Other, Absent };
    // Backed up (and then removed), not there, left alone, backed up incompletely (so kept), or
    // not to be backed up at all.
    enum class Outcome { BackedUp, Absent, LeftAlone, Incomplete, Failed };
    // One entry below a store directory that a copy would miss.
    struct Missed {
        WString path;
        std::string reason;
    };
    Section section = Section::Store;
    WString path;
    Kind kind = Kind::Absent;
    Outcome outcome = Outcome::Absent;
    // For a store directory, `entries` counts every entry the tree listing reports and `bytes`
    // sums only regular files' sizes; for a configured regular file, `bytes` is its size.
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    // The prose's problem line (Failed), and its reason alone.
    std::string problemLine;
    // `reason` becomes the JSON "problem"; `problemLine` is the full line the prose prints.
    std::string reason;
    // Entries that hold no data (FIFO, socket, device), relative to the path (bytes).
    std::vector<std::string> leftOut;
    // Filled from the tree listing's problems; any entry here makes the outcome Incomplete, so the
    // directory is not scheduled for removal.
    std::vector<Missed> missed;
};

// Whether a directory that holds the backups may be used.
struct TrustPreview {
    WString path;
    // Set when the path does not exist yet; a real run would create it, so it still counts as
    // usable, and JSON "exists" is its negation.
    bool created = false;
    // The prose's problem line; empty when the directory may be used.
    std::string problemLine;
};

// A name and path scheduled for removal at the next boot: as shown, and its bytes.
struct Scheduled {
    // `shown` is what the prose prints; `bytes` is the native path that the JSON "removals" list
    // uses.
    std::string shown;
    std::string bytes;
};

struct DryRunReport {
    bool superuser = false;
    // Every problem line, in the order found: a real run would not do everything.
    std::vector<std::string> problems;

    // Each line here was also recorded in `problems`; this copy is printed under the services
    // heading.
    std::vector<std::string> servicesProblems;
    std::vector<std::string> notes;
    std::vector<ServicePreview> services;

    // Set when the store directory itself is a link.
    std::string storeProblemLine;
    // Either one Failed item for the store itself being a link, or one item each for Data and
    // DataDictionaries.
    std::vector<ItemPreview> storeItems;

    std::vector<std::string> configuredProblems;
    std::vector<ItemPreview> configuredItems;

    std::vector<TrustPreview> trust;
    // True only when both the tool's data directory and the backup root may be used.
    bool trusted = false;
    WString backupRoot;
    WString archive;
    std::string zipProblemLine;
    std::string pruneProblemLine;
    // Whether the old archives were listed (a missing backup root has none).
    bool pruneListed = false;
    std::vector<Archive> pruned;

    std::vector<Scheduled> scheduled;
    // The services the unit would run before, as shown.
    std::vector<std::string> before;
    // Set when the boot unit or its script already exists.
    bool replacesPending = false;

    // Any recorded problem makes the exit status kExitStepFailed, for the prose and the JSON forms
    // alike.
    std::int32_t Status() const { return problems.empty() ? kExitSuccess : kExitStepFailed; }
    // Records `line` as a problem and returns it.
    std::string Problem(std::string line) {
        // A copy is kept in `problems`, and the line is returned so that the caller can also store
        // it in a section's own list.
        problems.push_back(line);
        return line;
    }
};

// Whether `name` is an executable file in a directory of PATH.
bool OnPath(const char* name) {
    // An unset PATH is treated as empty, and an empty segment means the current directory. With
    // PATH "/usr/bin:/bin", "/usr/bin/zip" is checked first; then `rest` is "/bin", find gives
    // npos, "/bin/zip" is checked, and the loop returns false.
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string directory(rest.substr(0, colon));
        if (directory.empty()) {
            directory = ".";
        }
        const std::string candidate = directory + "/" + name;
        if (osdep::IsExecutableFile(candidate)) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(colon + 1);
    }
}

// Reads the configured services, keeps invalid names as Invalid entries, appends the store server
// when it is enabled, then asks systemctl whether each valid service is active.
void GatherServices(DryRunReport& report) {
    std::vector<WString> notes;
    std::vector<WString> services;
    try {
        // When reading throws, `services` stays empty; the problem goes into both lists, and
        // whatever notes were gathered are still shown.
        services = GetConfiguredServices(&notes);
    } catch (const std::exception& exception) {
        report.servicesProblems.push_back(report.Problem(
            std::string("The reset configuration files cannot be read: ") + exception.what()));
    }
    for (const WString& note : notes) {
        std::string text = Shown(note);
        // Trailing newlines are stripped because Line adds its own.
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        report.notes.push_back(text);
    }
    std::vector<WString> valid;
    for (WString& service : services) {
        if (IsValidUnitName(service)) {
            valid.push_back(std::move(service));
        } else {
            report.services.push_back({service, ServicePreview::Action::Invalid});
        }
    }
    // Checked only after the configured services, so when it is enabled it ends up last among the
    // valid ones.
    const WString storeServer(L"qxzrssvr.service");
    if (RunSystemctl({WString(L"is-enabled"), WString(L"-q"), storeServer}) == 0) {
        valid.push_back(storeServer);
    }
    for (const WString& service : valid) {
        const bool active = RunSystemctl({WString(L"is-active"), WString(L"-q"), service}) == 0;
        report.services.push_back(
            {service, active ? ServicePreview::Action::Stop : ServicePreview::Action::Skip});
        // `before` lists every valid service, running or not, in the order the unit would run
        // them.
        report.before.push_back(Shown(service));
    }
}

// Counts one store directory's entries and bytes and names what a copy would miss.
ItemPreview GatherStoreDirectory(DryRunReport& report, const WString& directory) {
    // A default item is Absent in both kind and outcome, which is what an ENOENT result returns.
    ItemPreview item;
    item.section = ItemPreview::Section::Store;
    item.path = directory;
    const std::string shown = Shown(directory);
    osdep::EntryStatus info;
    // Trailing slashes are removed so that a link named with a slash is not followed by the status
    // call; the same bytes are scheduled for removal.
    const std::string native = WithoutTrailingSlashes(NativeBytes(directory));
    // Marks the item Failed, records the problem in the report, and returns a copy of the item for
    // the caller to return.
    auto fail = [&](const std::string& reason, std::string line) {
        item.outcome = ItemPreview::Outcome::Failed;
        item.reason = reason;
        item.problemLine = report.Problem(std::move(line));
        return item;
    };
    if (const int error = osdep::StatusOf(native, osdep::LinkRule::NoFollow, info); error != 0) {
        if (error == ENOENT) {
            // A missing directory is not a problem: the prose says there is nothing to do.
            return item;
        }
        const std::string reason =
            std::string("cannot be examined: ") + osdep::ErrorText(error).Data();
        return fail(reason, shown + ": " + reason);
    }
    // A link is reported as a problem, since a real run would neither copy nor remove it.
    if (info.kind == osdep::EntryKind::SymbolicLink) {
        item.kind = ItemPreview::Kind::Link;
        const std::string reason = "a symbolic link, would be neither copied nor removed";
        return fail(reason, shown + ": " + reason);
    }
    // Anything else that is not a directory is left alone without a problem line.
    if (info.kind != osdep::EntryKind::Directory) {
        item.kind = ItemPreview::Kind::Other;
        item.outcome = ItemPreview::Outcome::LeftAlone;
        return item;
    }
    item.kind = ItemPreview::Kind::Store;
    std::vector<osdep::TreeProblem> problems;
    try {
        // For example, a directory holding a 10-byte file, a 20-byte file and a FIFO gives entries
        // 3, bytes 30, and the FIFO's relative path in `leftOut`.
        osdep::ListTree(
            directory,
            [&](const osdep::TreeEntry& entry) {
                ++item.entries;
                if (entry.kind == osdep::TreeEntry::Kind::RegularFile) {
                    item.bytes += entry.size;
                } else if (entry.kind == osdep::TreeEntry::Kind::Other) {
                    item.leftOut.emplace_back(entry.relativePath.Data(), entry.relativePath.Size());
                }
            },
            osdep::ListDetail::Kinds, &problems);
    } catch (const std::exception& exception) {
        // The counts of a listing that threw are dropped, so a Failed item shows none.
        item.entries = 0;
        item.bytes = 0;
        item.leftOut.clear();
        const std::string reason = std::string("cannot be read: ") + exception.what();
        return fail(reason, shown + ": " + reason);
    }
    // Each entry the listing could not read becomes both a missed entry and a report problem.
    for (const osdep::TreeProblem& problem : problems) {
        item.missed.push_back({problem.path, problem.reason.Data()});
        (void)report.Problem("Could not be backed up: " + Shown(problem.path) + ": " +
                             problem.reason.Data());
    }
    // Only a directory whose listing reported no problem is scheduled for removal at the next
    // boot.
    if (problems.empty()) {
        item.outcome = ItemPreview::Outcome::BackedUp;
        report.scheduled.push_back({WithoutTrailingSlashes(shown), native});
    } else {
        item.outcome = ItemPreview::Outcome::Incomplete;
    }
    return item;
}

void GatherStore(DryRunReport& report) {
    WString store = StoreDirectory();
    // When the store itself is a link, neither subdirectory is examined and one Failed item stands
    // for the whole store.
    if (osdep::IsSymbolicLink(store)) {
        report.storeProblemLine = report.Problem(
            Shown(store) + ": a symbolic link, nothing of it would be copied or removed");
        ItemPreview item;
        item.path = store;
        item.kind = ItemPreview::Kind::Link;
        item.outcome = ItemPreview::Outcome::Failed;
        item.reason = "a symbolic link, nothing of it would be copied or removed";
        item.problemLine = report.storeProblemLine;
        report.storeItems.push_back(std::move(item));
        return;
    }
    // The two subdirectories are always examined, in this order.
    for (const wchar_t* name : {L"Data", L"DataDictionaries"}) {
        report.storeItems.push_back(
            GatherStoreDirectory(report, osdep::CombinePath(store, WString(name))));
    }
}

void GatherConfiguredFiles(DryRunReport& report) {
    std::vector<WString> paths;
    try {
        // Passing nullptr means no notes are collected here; GatherServices already shows them.
        paths = GetConfiguredPaths(nullptr);
    } catch (const std::exception& exception) {
        report.configuredProblems.push_back(report.Problem(
            std::string("The reset configuration files cannot be read: ") + exception.what()));
    }
    for (const WString& path : paths) {
        // Empty paths are skipped without an item.
        if (path.IsEmpty()) {
            continue;
        }
        ItemPreview item;
        item.section = ItemPreview::Section::Configured;
        item.path = path;
        const std::string shown = Shown(path);
        const std::string native = NativeBytes(path);
        // Unlike the store's lambda, this one pushes the item itself, so callers only `continue`
        // afterwards.
        auto fail = [&](int error) {
            item.outcome = ItemPreview::Outcome::Failed;
            item.reason = osdep::ErrorText(error).Data();
            item.problemLine =
                report.Problem("Could not be backed up: " + shown + ": " + item.reason);
            report.configuredItems.push_back(std::move(item));
        };
        osdep::EntryStatus info;
        if (const int error = osdep::StatusOf(native, osdep::LinkRule::NoFollow, info);
            error != 0) {
            // ENOENT or ENOTDIR (a component of the path is not a directory) both mean nothing is
            // there: the item is Absent, and no problem is recorded.
            if (error == ENOENT || error == ENOTDIR) {
                report.configuredItems.push_back(std::move(item));
            } else {
                fail(error);
            }
            continue;
        }
        // A link is neither checked for readability nor sized: it falls through as BackedUp with 0
        // bytes and is scheduled.
        if (info.kind == osdep::EntryKind::SymbolicLink) {
            item.kind = ItemPreview::Kind::Link;
        } else if (info.kind != osdep::EntryKind::RegularFile) {
            item.kind = ItemPreview::Kind::Other;
            item.outcome = ItemPreview::Outcome::LeftAlone;
            report.configuredItems.push_back(std::move(item));
            continue;
        } else if (const int error = osdep::CheckReadable(native); error != 0) {
            item.kind = ItemPreview::Kind::File;
            fail(error);
            continue;
        } else {
            item.kind = ItemPreview::Kind::File;
            item.bytes = info.size;
        }
        // Reached only for links and for readable regular files.
        item.outcome = ItemPreview::Outcome::BackedUp;
        report.scheduled.push_back({shown, native});
        report.configuredItems.push_back(std::move(item));
    }
}

// Whether the directory `path` may hold the backups; false when it may not.
bool GatherTrust(DryRunReport& report, const WString& path) {
    TrustPreview trust;
    trust.path = path;
    const std::string native = NativeBytes(path);
    osdep::EntryStatus info;
    bool usable = true;
    // A missing directory would be created, so it stays usable; any other status error makes it
    // unusable.
    if (const int error = osdep::StatusOf(native, osdep::LinkRule::NoFollow, info); error != 0) {
        if (error == ENOENT) {
            trust.created = true;
        } else {
            trust.problemLine = report.Problem(
                Shown(path) + ": cannot be examined: " + osdep::ErrorText(error).Data());
            usable = false;
        }
    } else if (const std::string reason = osdep::UntrustedDirectoryReason(path, 0).Data();
               !reason.empty()) {
        // A real run is root's: the directory must be root's, whoever looks now.
        trust.problemLine = report.Problem("The backup would fail: " + Shown(path) + " " + reason);
        usable = false;
    }
    report.trust.push_back(std::move(trust));
    return usable;
}

void GatherArchive(DryRunReport& report) {
    const WString dataDirectory = ToolDataDirectory();
    const WString root = BackupRootDirectory();
    report.backupRoot = root;
    // Because of `&&`, when the data directory may not be used the backup root is never examined,
    // and `trust` then holds one entry.
    report.trusted = GatherTrust(report, dataDirectory) && GatherTrust(report, root);
    osdep::AbsTime now = osdep::Now();
    // The archive is named after the current time in year_month_day_hourminutesecond form.
    const WString name =
        osdep::AbsTimeToString(now, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0);
    report.archive = osdep::CombinePath(root, name + WString(L".zip"));
    // A missing zip program is a problem, but it does not clear `trusted`, and the archive's path
    // is still shown.
    if (!OnPath("zip")) {
        report.zipProblemLine =
            report.Problem("The backup would fail: the zip program is not installed");
    }
    // When a directory may not be used, retention is not previewed and `pruneListed` stays false.
    if (!report.trusted) {
        return;
    }
    // The archives retention would remove once this run's archive has joined them.
    try {
        // The new archive's name is passed along so that retention is judged as if this run's
        // archive already existed.
        report.pruned =
            ArchivesPruned(ArchivesOf(osdep::ToNativeName(root)), NativeBytes(name) + ".zip", {});
        report.pruneListed = true;
    } catch (const osdep::OSException& error) {
        // ENOENT means the backup root does not exist yet and holds no archives: no problem, and
        // nothing is listed.
        if (error.osError() != ENOENT) {
            report.pruneProblemLine = report.Problem(
                "The old archives cannot be listed: " +
                std::string(osdep::ErrorText(error.osError()).Data()) +
                (!osdep::EffectiveUserIsRoot() ? " (a real run has superuser rights)" : ""));
        }
    }
}

// The gatherers' order fixes the order of `problems` and of `scheduled`: store directories come
// before configured files.
DryRunReport GatherDryRun() {
    DryRunReport report;
    report.superuser = osdep::EffectiveUserIsRoot();
    GatherServices(report);
    GatherStore(report);
    GatherConfiguredFiles(report);
    GatherArchive(report);
    // Either file alone counts as a pending reset that a real run would replace.
    report.replacesPending =
        osdep::EntryExists(BootUnitPath().Data()) || osdep::EntryExists(BootScriptPath().Data());
    return report;
}

// The prose.

void Line(const std::string& text) {
    // Line adds the newline to each line of prose.
    Print((text + "\n").c_str());
}

void Heading(const char* text) {
    Print((std::string("\n") + text + "\n").c_str());
}

// Prints problems and notes first, then invalid names, then "none" when there is no valid service,
// then each valid service with what would happen to it.
void PrintServices(const DryRunReport& report) {
    Heading("Services it would stop:");
    for (const std::string& problem : report.servicesProblems) {
        Line("   " + problem);
    }
    for (const std::string& note : report.notes) {
        Line("   Note: " + note);
    }
    bool anyValid = false;
    for (const ServicePreview& service : report.services) {
        if (service.action == ServicePreview::Action::Invalid) {
            Line("   " + Shown(service.name) + ": not a valid unit name, would be skipped");
        } else {
            anyValid = true;
        }
    }
    if (!anyValid) {
        Line("   none");
    }
    for (const ServicePreview& service : report.services) {
        if (service.action != ServicePreview::Action::Invalid) {
            Line("   " + Shown(service.name) +
                 (service.action == ServicePreview::Action::Stop
                      ? ": running, would be stopped"
                      : ": not running, would be skipped"));
        }
    }
}

void PrintStoreItem(const ItemPreview& item) {
    const std::string shown = Shown(item.path);
    switch (item.outcome) {
    case ItemPreview::Outcome::Absent:
        Line("   " + shown + ": not present, nothing to do");
        return;
    case ItemPreview::Outcome::Failed:
        Line("   " + item.problemLine);
        return;
    case ItemPreview::Outcome::LeftAlone:
        Line("   " + shown + ": not a directory, left alone");
        return;
    case ItemPreview::Outcome::BackedUp:
    case ItemPreview::Outcome::Incomplete:
        break;
    }
    // Counts are shown for both BackedUp and Incomplete, followed by what the copy would leave out
    // or miss.
    Line("   " + shown + ": " + Counted(item.entries, "entry", "entries") + ", " +
         Counted(item.bytes, "byte", "bytes"));
    for (const std::string& relative : item.leftOut) {
        Line("   Left out, holds no data (FIFO, socket or device): " + shown + "/" +
             Shown(relative));
    }
    for (const ItemPreview::Missed& missed : item.missed) {
        Line("   Could not be backed up: " + Shown(missed.path) + ": " + missed.reason);
    }
    if (item.outcome == ItemPreview::Outcome::Incomplete) {
        Line("   " + shown + ": its backup would be incomplete, so it would not be removed");
    }
}

// Configured items are never Incomplete, so the default case only lets BackedUp through.
void PrintConfiguredItem(const ItemPreview& item) {
    const std::string shown = Shown(item.path);
    switch (item.outcome) {
    case ItemPreview::Outcome::Absent:
        Line("   " + shown + ": not present, nothing to do");
        return;
    case ItemPreview::Outcome::Failed:
        Line("   " + item.problemLine);
        return;
    case ItemPreview::Outcome::LeftAlone:
        Line("   " + shown + ": not a regular file, left alone");
        return;
    default:
        break;
    }
    // A link is backed up as the link itself, so no size is printed for it.
    if (item.kind == ItemPreview::Kind::Link) {
        Line("   " + shown + ": a symbolic link, backed up as the link");
    } else {
        Line("   " + shown + ": " + std::to_string(item.bytes) + " bytes");
    }
}

// Folder lines and the archive path are always shown; retention lines follow only when both
// folders may be used, and a listing problem replaces the list.
void PrintBackup(const DryRunReport& report) {
    Heading("Backup:");
    for (const TrustPreview& trust : report.trust) {
        if (trust.created) {
            Line("   " + Shown(trust.path) + " would be created");
        } else if (!trust.problemLine.empty()) {
            Line("   " + trust.problemLine);
        }
    }
    Line("   Archive: " + Shown(report.archive));
    if (!report.zipProblemLine.empty()) {
        Line("   " + report.zipProblemLine);
    }
    if (!report.trusted) {
        return;
    }
    if (!report.pruneProblemLine.empty()) {
        Line("   " + report.pruneProblemLine);
        return;
    }
    // Reached when the backup root was missing: there are no archives to prune, so nothing more is
    // printed.
    if (!report.pruneListed) {
        return;
    }
    if (report.pruned.empty()) {
        Line("   Retention would remove no archive");
        return;
    }
    Line("   Retention would remove:");
    for (const Archive& archive : report.pruned) {
        Line("      " + Shown(report.backupRoot) + "/" + Shown(archive.name));
    }
}

// Prints every section in a fixed order and returns the same status as the report.
std::int32_t PrintDryRun(const DryRunReport& report) {
    Print("   Dry run: nothing is stopped, copied, written or scheduled.\n");
    if (!report.superuser) {
        Print("   Not run as the superuser: what cannot be read without superuser rights is "
              "named.\n");
    }
    PrintServices(report);
    Heading("Store directories it would back up:");
    for (const ItemPreview& item : report.storeItems) {
        PrintStoreItem(item);
    }
    Heading("Configured files it would back up:");
    for (const std::string& problem : report.configuredProblems) {
        Line("   " + problem);
    }
    for (const ItemPreview& item : report.configuredItems) {
        PrintConfiguredItem(item);
    }
    // Absent and left-alone items count as items, so "none" appears only when no path is
    // configured.
    if (report.configuredItems.empty()) {
        Line("   none");
    }
    PrintBackup(report);
    Heading("Scheduled for the next boot:");
    if (report.scheduled.empty()) {
        Line("   nothing would be removed");
    }
    for (const Scheduled& path : report.scheduled) {
        Line("   remove " + path.shown);
    }
    // Printed only when at least one valid service would be run before the removals.
    if (!report.before.empty()) {
        std::string before = "   before";
        for (const std::string& service : report.before) {
            before += " " + service;
        }
        Line(before);
    }
    if (report.replacesPending) {
        Line("   A reset scheduled by an earlier run is pending; a real run would replace it.");
    }
    PrintRestoreLeftovers();
    Print("\n");
    if (report.Status() != kExitSuccess) {
        Print("   A real run would not do everything: see the lines above.\n");
    } else {
        Print("   A real run would do all of the above.\n");
    }
    return report.Status();
}

// The document.

const char* KindName(ItemPreview::Kind kind) {
    switch (kind) {
    case ItemPreview::Kind::Store:
        return "store";
    case ItemPreview::Kind::File:
        return "file";
    case ItemPreview::Kind::Link:
        return "link";
    case ItemPreview::Kind::Other:
        return "other";
    case ItemPreview::Kind::Absent:
        return "absent";
    }
    // Reached only for a value outside the enumerators.
    return "other";
}

const char* OutcomeName(ItemPreview::Outcome outcome) {
    switch (outcome) {
    case ItemPreview::Outcome::BackedUp:
        return "backed-up";
    case ItemPreview::Outcome::Absent:
        return "absent";
    case ItemPreview::Outcome::LeftAlone:
        return "left-alone";
    case ItemPreview::Outcome::Incomplete:
        return "incomplete";
    case ItemPreview::Outcome::Failed:
        return "failed";
    }
    // Reached only for a value outside the enumerators.
    return "failed";
}

// Entries are given only for a store directory that was listed; bytes also for a configured
// regular file that would be backed up. A configured link therefore has null entries and bytes,
// and a Failed store directory has null for both.
Json ItemJson(const ItemPreview& item) {
    Json entry = Json::object();
    PutName(entry, "path", item.path);
    entry["section"] = item.section == ItemPreview::Section::Store ? "store" : "configured";
    entry["kind"] = KindName(item.kind);
    entry["outcome"] = OutcomeName(item.outcome);
    const bool counted =
        item.kind == ItemPreview::Kind::Store && (item.outcome == ItemPreview::Outcome::BackedUp ||
                                                  item.outcome == ItemPreview::Outcome::Incomplete);
    const bool sized =
        item.kind == ItemPreview::Kind::File && item.outcome == ItemPreview::Outcome::BackedUp;
    entry["entries"] = counted ? Json(item.entries) : Json(nullptr);
    entry["bytes"] = counted || sized ? Json(item.bytes) : Json(nullptr);
    entry["problem"] = TextOrNull(item.reason);
    Json leftOut = Json::array();
    // Left-out entries are written as full paths: the item's native path without trailing slashes,
    // then "/" and the relative path.
    const std::string base = WithoutTrailingSlashes(NativeBytes(item.path));
    for (const std::string& relative : item.leftOut) {
        leftOut.push_back(PathObject(base + "/" + relative));
    }
    entry["left_out"] = std::move(leftOut);
    Json missed = Json::array();
    for (const ItemPreview::Missed& one : item.missed) {
        Json path = Json::object();
        PutName(path, "path", one.path);
        path["problem"] = one.reason;
        missed.push_back(std::move(path));
    }
    entry["not_backed_up"] = std::move(missed);
    return entry;
}

Json DryRunJson(const DryRunReport& report) {
    Json document = NewDocument("dry-run");
    // Mirrors Status: "complete" is true exactly when the exit status is kExitSuccess.
    document["complete"] = report.problems.empty();
    document["superuser"] = report.superuser;
    Json notes = Json::array();
    for (const std::string& note : report.notes) {
        notes.push_back(note);
    }
    document["notes"] = std::move(notes);
    Json services = Json::array();
    for (const ServicePreview& service : report.services) {
        Json entry = Json::object();
        PutName(entry, "name", service.name);
        const bool invalid = service.action == ServicePreview::Action::Invalid;
        // An invalid name is written as "skip" with a null "running" and a fixed problem text.
        entry["action"] = service.action == ServicePreview::Action::Stop ? "stop" : "skip";
        entry["running"] =
            invalid ? Json(nullptr) : Json(service.action == ServicePreview::Action::Stop);
        entry["problem"] = invalid ? Json("not a valid unit name") : Json(nullptr);
        services.push_back(std::move(entry));
    }
    document["services"] = std::move(services);
    Json items = Json::array();
    for (const ItemPreview& item : report.storeItems) {
        items.push_back(ItemJson(item));
    }
    for (const ItemPreview& item : report.configuredItems) {
        items.push_back(ItemJson(item));
    }
    document["items"] = std::move(items);
    Json backup = Json::object();
    Json archive = Json::object();
    PutName(archive, "path", report.archive);
    backup["archive"] = std::move(archive);
    Json folders = Json::array();
    for (const TrustPreview& trust : report.trust) {
        Json folder = Json::object();
        PutName(folder, "path", trust.path);
        // A folder whose status call failed with something other than ENOENT shows "exists" as
        // true, with its problem line.
        folder["exists"] = !trust.created;
        folder["problem"] = TextOrNull(trust.problemLine);
        folders.push_back(std::move(folder));
    }
    backup["folders"] = std::move(folders);
    backup["trusted"] = report.trusted;
    backup["zip_installed"] = report.zipProblemLine.empty();
    backup["prune_problem"] = TextOrNull(report.pruneProblemLine);
    document["backup"] = std::move(backup);
    Json pruned = Json::array();
    const std::string root = NativeBytes(report.backupRoot);
    for (const Archive& old : report.pruned) {
        Json entry = Json::object();
        PutName(entry, "name", old.name);
        // The full path is rebuilt from the backup root's native bytes, just as the prose rebuilds
        // it from shown names.
        PutName(entry, "path", root + "/" + old.name);
        pruned.push_back(std::move(entry));
    }
    document["archives_pruned"] = std::move(pruned);
    Json removals = Json::array();
    for (const Scheduled& path : report.scheduled) {
        removals.push_back(PathObject(path.bytes));
    }
    document["removals"] = std::move(removals);
    Json before = Json::array();
    for (const std::string& service : report.before) {
        before.push_back(service);
    }
    document["before_services"] = std::move(before);
    document["replaces_pending"] = report.replacesPending;
    document["restore_leftovers"] = RestoreLeftoversJson();
    Json problems = Json::array();
    for (const std::string& problem : report.problems) {
        problems.push_back(problem);
    }
    document["problems"] = std::move(problems);
    return document;
}

} // namespace

// JSON output gathers the report with standard output diverted and prints the document afterwards;
// prose output prints straight from a freshly gathered report.
std::int32_t ShowDryRun(OutputFormat format) {
    if (format == OutputFormat::Json) {
        Json document;
        // Overwritten with the report's status once gathering has completed.
        std::int32_t status = kExitStepFailed;
        {
            // What systemctl writes must not mix with the document.
            const osdep::StandardOutputToError diverted;
            const DryRunReport report = GatherDryRun();
            status = report.Status();
            document = DryRunJson(report);
        }
        // Printed after `diverted` has gone out of scope, so the document is written on its own,
        // apart from what systemctl printed while the report was gathered.
        PrintJson(document);
        return status;
    }
    // The prose is printed without diversion, so systemctl's output may appear mixed in with it.
    return PrintDryRun(GatherDryRun());
}
