/*
 * Restores an archive made by an earlier run, or, with "--dry-run", only shows what that restore
 * would do, as prose or as one JSON document. RestoreArchive finds the archive and opens it once
 * through OpenTrustedFile, then reads its members from that same descriptor. It plans the restore
 * against the current scope and shows the plan, refusing on problems, unchecked items or a pending
 * reset. A real restore then asks, takes the run lock, checks for a pending reset again and
 * prepares the backup root. After that it stops running services, backs up the current data, puts
 * the items back and starts the stopped services again. The `failed` flag and the interrupting
 * signal are passed by reference through these helpers and decide the final status.
 */
#include "app/commands/Restore.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
#include "app/History.h"
#include "app/JsonOutput.h"
#include "app/Locations.h"
#include "app/PendingReset.h"
#include "app/Progress.h"
#include "app/Systemctl.h"
#include "app/reset/ConfigurationFiles.h"
#include "app/restore/ArchiveChoice.h"
#include "app/restore/ItemRestore.h"
#include "app/restore/RestoreBackup.h"
#include "app/restore/RestorePlan.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AccountName.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/ProcessState.h"
#include "qx/dsc/osdep/RunLock.h"
#include "qx/dsc/osdep/TrustedDirectory.h"
#include "qx/dsc/osdep/ZipArchive.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::InterruptingSignal;
using qx::dsc::osdep::RunLock;
namespace osdep = qx::dsc::osdep;
using Kind = ManifestRecord::Kind;

namespace {

// At most this many reasons are listed; the rest are counted.
constexpr std::size_t kReasonsShown = 20;

// Any kind other than Store and Link is named "file".
const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Store:
        return "store directory";
    case Kind::Link:
        return "link";
    default:
        return "file";
    }
}

void PrintReasons(const std::vector<std::string>& reasons) {
    // With 25 reasons, the first 20 are printed, followed by "and 5 more."
    for (std::size_t i = 0; i < reasons.size() && i < kReasonsShown; ++i) {
        Print("   - " + reasons[i] + "\n");
    }
    if (reasons.size() > kReasonsShown) {
        Print("   - and " + std::to_string(reasons.size() - kReasonsShown) + " more.\n");
    }
}

// "mode 0640, owner root:root", set-id bits named: what the operator must see before saying yes.
std::string ModeAndOwner(const ManifestRecord& record) {
    char mode[8];
    // Masking with 07777 keeps only the permission and set-id bits, so at most four octal digits
    // and the terminator go into the buffer. For example, a regular file's mode 0100640 prints as
    // "0640".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(record.mode & 07777));
    std::string text = std::string("mode ") + mode;
    // Names both bits, one of them, or nothing when neither bit is set.
    if ((record.mode & (osdep::kSetUserId | osdep::kSetGroupId)) != 0) {
        text += (record.mode & osdep::kSetUserId) != 0 && (record.mode & osdep::kSetGroupId) != 0
                    ? " (setuid, setgid)"
                : (record.mode & osdep::kSetUserId) != 0 ? " (setuid)"
                                                         : " (setgid)";
    }
    return text + ", owner " + osdep::UserNameOf(record.uid) + ":" + osdep::GroupNameOf(record.gid);
}

// One line per item: what goes back where, with its mode and owner.
std::string ItemLine(const RestoreItem& item) {
    const ManifestRecord& record = item.record;
    // Each kind adds its own detail: a store shows its entry count and total bytes, a link shows
    // its target, and a file shows its recorded size. The mode and owner follow, e.g. "file
    // /etc/x.conf (120 bytes), mode 0640, owner root:root".
    std::string line = std::string(KindName(record.kind)) + " " + DisplayBytes(record.original);
    if (record.kind == Kind::Store) {
        line += " (" + Counted(item.entries.size(), "entry", "entries") + ", " +
                Counted(item.bytes, "byte", "bytes") + ")";
    } else if (record.kind == Kind::Link) {
        line += " -> " + DisplayBytes(record.target);
    } else {
        line += " (" + std::to_string(record.size) + " bytes)";
    }
    return line + ", " + ModeAndOwner(record);
}

// Printed in RestoreArchive before any refusal is decided, so the operator sees the plan even when
// the restore is then refused.
void ShowPlan(const RestorePlan& plan) {
    Print("   Archive: " + DisplayText(plan.archive) + "\n");
    if (!plan.hasManifest) {
        Print("   It was made before archives carried a manifest: only its store directories "
              "are put back,\n   owned by root, with the modes and times zip recorded.\n");
    }
    if (plan.items.empty()) {
        Print("   It holds nothing to put back.\n");
    } else {
        Print("   Put back, replacing what is there now:\n");
        for (const RestoreItem& item : plan.items) {
            // Items with `present` false are marked, since nothing exists there now to be
            // replaced.
            Print("     " + ItemLine(item) + (item.present ? "" : ", not there now") + "\n");
            // Set-id entries of a store directory are named one by one.
            for (const ManifestRecord& entry : item.entries) {
                // Only set-id entries are listed here; every other entry of the store is covered
                // by the item's count.
                if ((entry.mode & (osdep::kSetUserId | osdep::kSetGroupId)) != 0) {
                    Print("       " + DisplayBytes(entry.original) + ", " + ModeAndOwner(entry) +
                          "\n");
                }
            }
        }
    }
    if (!plan.unplaced.empty()) {
        Print("   Not placed, their original location is unknown:\n");
        for (const std::string& member : plan.unplaced) {
            Print("     " + DisplayBytes(member) + "\n");
        }
    }
    if (!plan.services.empty()) {
        std::string services;
        for (const std::string& service : plan.services) {
            services += " " + DisplayBytes(service);
        }
        Print("   Services stopped first (those running) and started again afterwards:" + services +
              "\n");
    }
    for (const std::string& service : plan.ignoredServices) {
        Print("   Ignored, not a configured service: " + DisplayBytes(service) + "\n");
    }
    Print("\n");
}

// A record's mode, set-id bits, owner and group, as the document has them.
void PutModeAndOwner(Json& object, const ManifestRecord& record) {
    char mode[8];
    // Uses the same mask and "%04o" as ModeAndOwner, but the set-id bits go into fields of their
    // own instead of a parenthesis.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(record.mode & 07777));
    object["mode"] = mode;
    object["setuid"] = (record.mode & osdep::kSetUserId) != 0;
    object["setgid"] = (record.mode & osdep::kSetGroupId) != 0;
    object["owner"] = osdep::UserNameOf(record.uid);
    object["group"] = osdep::GroupNameOf(record.gid);
}

// What ShowPlan shows, as the "plan" of the document.
Json PlanJson(const RestorePlan& plan) {
    Json shown = Json::object();
    shown["has_manifest"] = plan.hasManifest;
    Json items = Json::array();
    for (const RestoreItem& item : plan.items) {
        const ManifestRecord& record = item.record;
        Json entry = Json::object();
        entry["kind"] = record.kind == Kind::Store  ? "store"
                        : record.kind == Kind::Link ? "link"
                                                    : "file";
        PutName(entry, "path", record.original);
        if (record.kind == Kind::Link) {
            PutName(entry, "target", record.target);
        }
        // The counts follow the same split as ItemLine: "entries" only for stores, and "bytes" as
        // the store's total, null for links, or the file's recorded size.
        entry["entries"] = record.kind == Kind::Store ? Json(item.entries.size()) : Json(nullptr);
        entry["bytes"] = record.kind == Kind::Store  ? Json(item.bytes)
                         : record.kind == Kind::Link ? Json(nullptr)
                                                     : Json(record.size);
        PutModeAndOwner(entry, record);
        entry["present"] = item.present;
        // Set-id entries of a store directory are named one by one.
        Json setId = Json::array();
        for (const ManifestRecord& inner : item.entries) {
            if ((inner.mode & (osdep::kSetUserId | osdep::kSetGroupId)) != 0) {
                Json one = Json::object();
                PutName(one, "path", inner.original);
                PutModeAndOwner(one, inner);
                setId.push_back(std::move(one));
            }
        }
        entry["setid_entries"] = std::move(setId);
        items.push_back(std::move(entry));
    }
    shown["items"] = std::move(items);
    Json unplaced = Json::array();
    for (const std::string& member : plan.unplaced) {
        unplaced.push_back(PathObject(member));
    }
    shown["unplaced"] = std::move(unplaced);
    Json services = Json::array();
    for (const std::string& service : plan.services) {
        Json one = Json::object();
        PutName(one, "name", service);
        services.push_back(std::move(one));
    }
    shown["services"] = std::move(services);
    Json ignored = Json::array();
    for (const std::string& service : plan.ignoredServices) {
        Json one = Json::object();
        PutName(one, "name", service);
        ignored.push_back(std::move(one));
    }
    shown["ignored_services"] = std::move(ignored);
    return shown;
}

// The document of "--restore ARCHIVE --dry-run --json", filled in as the checks go.
class RestoreDocument {
public:
    // Every key is present from the start with null, false or an empty array. A refusal at any
    // stage therefore prints a document of the same shape, and later calls only overwrite keys.
    RestoreDocument() : document_(NewDocument("restore-dry-run")) {
        document_["archive"] = nullptr;
        document_["possible"] = false;
        document_["refusal"] = nullptr;
        document_["reasons"] = Json::array();
        document_["unchecked"] = Json::array();
        document_["pending_reset"] = false;
        document_["plan"] = nullptr;
    }
    void Archive(const WString& path) {
        Json archive = Json::object();
        PutName(archive, "path", path);
        document_["archive"] = std::move(archive);
    }
    void Plan(const RestorePlan& plan) { document_["plan"] = PlanJson(plan); }
    // Why it would be refused: the prose's red line, and its reasons.
    std::int32_t Refuse(const std::string& refusal, const std::vector<std::string>& reasons,
                        const std::vector<std::string>& unchecked = {}) {
        // Prints the document at once and returns kExitRestoreRefused, which the caller returns
        // directly. Each path through RestoreArchive thus prints at most one document.
        document_["refusal"] = refusal;
        document_["reasons"] = reasons;
        document_["unchecked"] = unchecked;
        PrintJson(document_);
        return kExitRestoreRefused;
    }
    std::int32_t PendingReset(const std::string& refusal) {
        // A pending reset has no reasons of its own; the flag and the refusal text carry it.
        document_["pending_reset"] = true;
        return Refuse(refusal, {});
    }
    std::int32_t Possible() {
        document_["possible"] = true;
        PrintJson(document_);
        return kExitSuccess;
    }

private:
    Json document_;
};

// Why the archive a restore reads cannot be trusted, said before anything else; the status.
std::int32_t RefuseUntrusted(const osdep::TrustedFile& opened, const WString& archive,
                             const WString& backupRoot) {
    // The technical detail, meaning what was refused and why, goes to stderr; the operator's
    // explanation goes to stdout. Refused::File means the archive itself was refused, and any
    // other value means a folder on its path was.
    const std::string where(opened.where.Data(), opened.where.Size());
    const bool isArchive = opened.refused == osdep::TrustedFile::Refused::File;
    std::fprintf(stderr, "resetqxconfig: %s %s; %s\n", DisplayBytes(where).c_str(),
                 opened.why.Data(),
                 isArchive ? "an archive is restored only when root alone can write it"
                           : "an archive is restored only from folders only root can write");
    PrintRed("The archive " + DisplayText(archive) +
             " is not restored: it may hold what another user wrote; nothing was changed.");
    Print("   Copy it, as root, into " + DisplayText(backupRoot) +
          " (owned by root, mode 0600)\n   and name it there.\n");
    return kExitRestoreRefused;
}

// Stops the recorded services that are running; the stopped ones are returned in order.
std::vector<std::string> StopServices(const RestorePlan& plan, HistoryLog& history, bool& failed) {
    // Only services found running are stopped and returned, so a service that was already stopped
    // is never started by StartServices.
    std::vector<std::string> stopped;
    for (const std::string& service : plan.services) {
        // An interrupted restore stops no further service.
        if (InterruptingSignal() != 0) {
            break;
        }
        const WString unit = WideName(service);
        try {
            // A nonzero result from "is-active -q" is taken to mean the service is not running.
            if (RunSystemctl({WString(L"is-active"), WString(L"-q"), unit}) != 0) {
                history.Note("Skipping service that is not running: " + DisplayBytes(service) +
                             "\n");
                continue;
            }
            const std::int32_t code = RunSystemctl({WString(L"stop"), unit});
            if (code == 0) {
                stopped.push_back(service);
                history.Note("Stopped service: " + DisplayBytes(service) + "\n");
                continue;
            }
            // A failed stop sets `failed` but does not end the loop; the remaining services are
            // still handled.
            failed = true;
            PrintRed("Stopping service " + DisplayBytes(service) + " failed.");
            history.Note("Failed stopping service " + DisplayBytes(service) + " with error code " +
                         std::to_string(code) + "\n");
        } catch (const std::exception& exception) {
            failed = true;
            PrintRed("Stopping service " + DisplayBytes(service) + " failed.");
            history.Note("Failed stopping service " + DisplayBytes(service) + ": " +
                         exception.what() + "\n");
        }
    }
    return stopped;
}

// Starts again what StopServices stopped; false when any did not start.
bool StartServices(const std::vector<std::string>& stopped, HistoryLog& history) {
    // Tries every service even after one fails. A nonzero exit code and a thrown exception both
    // end up in `reason` for the log.
    bool started = true;
    for (const std::string& service : stopped) {
        const WString unit = WideName(service);
        std::string reason;
        try {
            const std::int32_t code = RunSystemctl({WString(L"start"), unit});
            if (code == 0) {
                history.Note("Started service: " + DisplayBytes(service) + "\n");
                continue;
            }
            reason = "with error code " + std::to_string(code);
        } catch (const std::exception& exception) {
            reason = std::string("(") + exception.what() + ")";
        }
        started = false;
        PrintRed("Starting service " + DisplayBytes(service) + " failed.");
        history.Note("Failed starting service " + DisplayBytes(service) + " " + reason + "\n");
    }
    return started;
}

// The backup root made and checked as a reset does; empty when usable, else why not.
std::string PrepareBackupRoot(const WString& root) {
    try {
        WString directory = root;
        // The trailing slash is added before CreateDirectories, which creates any missing folders
        // with mode 0755.
        osdep::EnsureTrailingSlash(directory);
        osdep::CreateDirectories(directory, 0755);
        // A non-empty result from UntrustedBackupFolders is returned as the reason the root is not
        // usable.
        if (const std::optional<std::string> problem =
                UntrustedBackupFolders(ToolDataDirectory(), root)) {
            return *problem;
        }
    } catch (const std::exception& exception) {
        // Any exception becomes "root: message", so the caller only has to check for an empty
        // string.
        return DisplayText(root) + ": " + exception.what();
    }
    return "";
}

// Puts every item back from `members`; returns how many were placed, failures said and logged.
std::size_t PutItemsBack(const RestorePlan& plan, osdep::ArchiveMembers& members,
                         HistoryLog& history, bool& failed, int& signal) {
    // The progress line is sized from the plan's total entries and bytes, so it reaches its end
    // only if every item is handled.
    ProgressLine progress("Restoring", plan.EntryCount(), plan.ByteCount());
    std::size_t placed = 0;
    for (const RestoreItem& item : plan.items) {
        // The signal is written to the caller's variable before each item, so the caller knows the
        // loop stopped early. Items after that point are not touched.
        if ((signal = InterruptingSignal()) != 0) {
            break;
        }
        // One step of the line per entry done, with the bytes written since the last one.
        std::uint64_t shownEntries = 0;
        std::uint64_t shownBytes = 0;
        const ItemOutcome outcome =
            PutItemBack(item, members, [&](std::uint64_t entries, std::uint64_t bytes) {
                // The callback reports running totals for the current item, and each new entry
                // advances the line once. The first step carries the new bytes, and the rest carry
                // zero because `shownBytes` has already caught up. For example, going from (1,
                // 300) to (3, 900) calls Advance(600) and then Advance(0).
                for (; shownEntries < entries; ++shownEntries) {
                    progress.Advance(bytes - shownBytes);
                    shownBytes = bytes;
                }
            });
        if (outcome.placed) {
            ++placed;
            history.Note("Restored " + ItemLine(item) + "\n");
        }
        // An item can be both placed and failed, which gives "Restored, but …"; a failure alone
        // gives "Not restored: …".
        if (!outcome.failure.empty()) {
            failed = true;
            const std::string line =
                (outcome.placed ? "Restored, but " : "Not restored: ") + outcome.failure;
            PrintRed(line);
            history.Note(line + "\n");
        }
    }
    return placed;
}

} // namespace

std::int32_t RestoreArchive(const std::string& archive, RestoreMode mode, OutputFormat format) {
    // Only what is shown has a document; the prose is written unless it is asked for.
    const bool json = format == OutputFormat::Json && mode == RestoreMode::ShowOnly;
    RestoreDocument document;
    WString root;
    std::optional<WString> found;
    // An exception from either lookup is reported as a refusal; nothing has been opened or changed
    // at this point.
    try {
        root = BackupRootDirectory();
        found = FindArchive(archive, root);
    } catch (const std::exception& exception) {
        const std::string refusal =
            "The archive " + DisplayBytes(archive) + " cannot be looked for: " + exception.what();
        if (json) {
            return document.Refuse(refusal, {});
        }
        PrintRed(refusal);
        return kExitRestoreRefused;
    }
    if (!found) {
        const std::string refusal = "No archive " + DisplayBytes(archive) +
                                    " was found: it is neither a file nor the name "
                                    "of an archive in " +
                                    DisplayText(root) + ".";
        if (json) {
            return document.Refuse(refusal, {});
        }
        PrintRed(refusal);
        Print("   \"resetqxconfig --list\" lists the archives.\n");
        return kExitRestoreRefused;
    }
    document.Archive(*found);
    // Opened once: every later read, the checks' and the placing's, is of this file.
    osdep::TrustedFile opened = osdep::OpenTrustedFile(*found, 0);
    if (!opened.descriptor.IsOpen()) {
        // An EACCES for a user who is not root is reported as "unchecked" rather than untrusted.
        // Every other open failure goes to the untrusted refusal.
        if (opened.error == EACCES && !osdep::EffectiveUserIsRoot()) {
            const std::string refusal = "Not everything could be checked without superuser rights:";
            const std::vector<std::string> unchecked = {
                DisplayBytes(std::string(opened.where.Data(), opened.where.Size())) +
                (opened.refused == osdep::TrustedFile::Refused::File
                     ? " can be read by the superuser only."
                     : " can be examined by the superuser only.")};
            if (json) {
                return document.Refuse(refusal, {}, unchecked);
            }
            Print("   Archive: " + DisplayText(*found) + "\n\n");
            PrintRed(refusal);
            PrintReasons(unchecked);
            return kExitRestoreRefused;
        }
        if (json) {
            const std::string where(opened.where.Data(), opened.where.Size());
            return document.Refuse(
                "The archive " + DisplayText(*found) +
                    " is not restored: it may hold what another user wrote; nothing was changed.",
                {DisplayBytes(where) + " " + opened.why.Data()});
        }
        return RefuseUntrusted(opened, *found, root);
    }
    std::unique_ptr<osdep::ArchiveMembers> members;
    try {
        // After this move, `opened.descriptor` is no longer used.
        members = std::make_unique<osdep::ArchiveMembers>(std::move(opened.descriptor));
    } catch (const std::exception&) {
        const std::string refusal = "The restore is refused; nothing was changed:";
        const std::vector<std::string> reasons = {
            "The archive " + DisplayText(*found) +
            " is damaged: it cannot be read as a zip archive."};
        if (json) {
            return document.Refuse(refusal, reasons);
        }
        PrintRed(refusal);
        PrintReasons(reasons);
        return kExitRestoreRefused;
    }
    std::vector<std::string> scopeProblems;
    const RestoreScope scope = CurrentRestoreScope(scopeProblems);
    RestorePlan plan = PlanRestore(*found, *members, scope);
    // Problems with the scope count only when the plan holds something other than stores. They are
    // put in front so they are listed first.
    if (!scopeProblems.empty() &&
        std::any_of(plan.items.begin(), plan.items.end(),
                    [](const RestoreItem& item) { return item.record.kind != Kind::Store; })) {
        plan.problems.insert(plan.problems.begin(), scopeProblems.begin(), scopeProblems.end());
    }
    document.Plan(plan);
    if (!json) {
        ShowPlan(plan);
    }
    // The order sets what the operator sees: problems refuse first, with unchecked items listed
    // after them. Unchecked items alone also refuse.
    if (!plan.problems.empty()) {
        const std::string refusal = "The restore is refused; nothing was changed:";
        if (json) {
            return document.Refuse(refusal, plan.problems, plan.unchecked);
        }
        PrintRed(refusal);
        PrintReasons(plan.problems);
        if (!plan.unchecked.empty()) {
            Print("   Not checked without superuser rights:\n");
            PrintReasons(plan.unchecked);
        }
        return kExitRestoreRefused;
    }
    if (!plan.unchecked.empty()) {
        const std::string refusal = "Not everything could be checked without superuser rights:";
        if (json) {
            return document.Refuse(refusal, {}, plan.unchecked);
        }
        PrintRed(refusal);
        PrintReasons(plan.unchecked);
        return kExitRestoreRefused;
    }
    // A pending reset is checked before the question, for dry runs as well. Only the wording
    // differs between the dry run and the real restore.
    if (ResetLooksPending()) {
        if (json) {
            return document.PendingReset(
                "A reset is pending: the restore would be refused until it is cancelled.");
        }
        PrintRed(mode == RestoreMode::ShowOnly
                     ? "A reset is pending: the restore would be refused until it is cancelled."
                     : "A reset is pending: the restore is refused; nothing was changed.");
        Print("   Cancel it first with \"resetqxconfig --cancel\".\n");
        return kExitRestoreRefused;
    }
    if (mode == RestoreMode::ShowOnly) {
        if (json) {
            return document.Possible();
        }
        Print("The restore is possible; nothing was changed (--dry-run).\n");
        return kExitSuccess;
    }
    // When noPrompt is nonzero, no question is asked and the restore is never declined.
    const bool declined =
        noPrompt == 0 && !AskYesNo("Would you like to restore this backup? (Y/N): ");
    // The signal is checked before the answer is used, so an interruption during the question
    // gives 128 + N even if the answer came back as no.
    if (const int signal = InterruptingSignal(); signal != 0) {
        Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
        return 128 + signal;
    }
    if (declined) {
        return kExitDeclined;
    }
    RunLock lock;
    // The lock is taken only after the operator says yes, and it creates the data directory if
    // that is missing.
    if (lock.TryLock(ToolDataDirectory(), RunLock::Creation::CreateMissing) ==
        RunLock::Outcome::Busy) {
        PrintRed("Another run of the Kelmant Utility is in progress. Try again once it has "
                 "finished.");
        return kExitBusy;
    }
    // A reset may have been scheduled while the question waited.
    if (ResetLooksPending()) {
        PrintRed("A reset is pending: the restore is refused; nothing was changed.");
        Print("   Cancel it first with \"resetqxconfig --cancel\".\n");
        return kExitRestoreRefused;
    }
    // This runs before any service is stopped, so a backup root that cannot be used leaves the
    // system as it was.
    const std::string rootProblem = PrepareBackupRoot(root);
    if (!rootProblem.empty()) {
        std::fprintf(stderr, "resetqxconfig: the backup root is not used: %s\n",
                     rootProblem.c_str());
        PrintRed("Backing up the current data failed; nothing was restored.");
        return kExitBackupFailed;
    }
    // A line that cannot be written does not stop the restore.
    HistoryLog history;
    try {
        // Only failures that Open returns or throws as qx Exceptions are reported; the restore
        // then goes on.
        if (const std::optional<std::string> problem = history.Open(ToolDataDirectory(), root)) {
            std::fprintf(stderr, "resetqxconfig: the history log cannot be written: %s\n",
                         problem->c_str());
        }
    } catch (const qx::dsc::exception::Exception& exception) {
        std::fprintf(stderr, "resetqxconfig: the history log cannot be written: %s\n",
                     exception.what());
    }
    const std::string archiveText = DisplayText(plan.archive);
    history.Note("Restore from archive " + archiveText +
                 " started at: " + DisplayText(HistoryTimeNow()) + "\n");

    for (const std::string& service : plan.ignoredServices) {
        history.Note("Ignored, not a configured service: " + DisplayBytes(service) + "\n");
    }
    bool failed = false;
    Print("Stopping services...\n");
    // Stop failures only set `failed`, and the backup and restore still follow.
    const std::vector<std::string> stopped = StopServices(plan, history, failed);

    // From here on the stopped services are started again whatever happens.
    std::int32_t status = kExitSuccess;
    std::size_t placed = 0;
    // The signal is sampled again after the services were stopped, since stopping them takes time.
    int signal = InterruptingSignal();
    if (signal == 0) {
        Print("Backing up the current data...\n");
        const RestoreBackup backup =
            BackUpBeforeRestore(plan, ToolDataDirectory(), plan.archive, stopped,
                                [&](const std::string& line) { history.Note(line + "\n"); });
        if (backup.result == RestoreBackup::Result::Failed) {
            status = kExitBackupFailed;
            PrintRed("Backing up the current data failed; nothing was restored.");
            std::fprintf(stderr, "resetqxconfig: %s\n", backup.failure.c_str());
            history.Note(
                "Backup before the restore failed, nothing was restored: " + backup.failure + "\n");
        } else {
            history.Note(backup.result == RestoreBackup::Result::Archived
                             ? "Backed up before the restore: " + DisplayText(backup.archive) + "\n"
                             : std::string("Nothing to back up before the restore: none of the "
                                           "items is there now.\n"));
        }
        signal = InterruptingSignal();
    }
    // Items are put back only when the backup did not fail and no signal has come in; PutItemsBack
    // may set `signal` itself.
    if (status == kExitSuccess && signal == 0) {
        Print("Restoring...\n");
        placed = PutItemsBack(plan, *members, history, failed, signal);
        for (const std::string& member : plan.unplaced) {
            history.Note("Not placed, its original location is unknown: " + DisplayBytes(member) +
                         "\n");
        }
        history.Note("Restored from archive " + archiveText + ": " +
                     Counted(placed, "item", "items") + "\n");
    }
    if (!stopped.empty()) {
        Print("Starting services...\n");
    }
    // StartServices is called whatever happened above, and returns true at once when nothing was
    // stopped.
    if (!StartServices(stopped, history)) {
        failed = true;
    }
    // A signal wins over every other outcome: SIGINT (2) exits with 130 even after a failed
    // backup.
    if (signal != 0) {
        history.Note("Restore interrupted by signal " + std::to_string(signal) + " after " +
                     Counted(placed, "item", "items") + ".\n");
        Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
        return 128 + signal;
    }
    // The backup failure comes next and is returned as kExitBackupFailed; partial failures of
    // stopping, placing or starting come after it.
    if (status != kExitSuccess) {
        return status;
    }
    if (failed) {
        PrintRed("The backup was restored only in part; the history log names what failed.");
        return kExitStepFailed;
    }
    Print("The backup was restored.\n");
    return kExitSuccess;
}
