/*
 * Before a restore overwrites anything, copies what now stands at each present item's path into a
 * new backup archive in the data directory's ResetConfigs folder. BackUpBeforeRestore first waits
 * until no archive or run directory is named after the current or next second. It then lets Backup
 * pick a run directory, copies each present item there, records the items and stopped services,
 * and has Backup create the archive. The restored archive is marked kept when it lies in the
 * backup root. Library exceptions become a Failed result carrying their message.
 */
#include "app/restore/RestoreBackup.h"

#include "app/Backup.h"
#include "app/DisplayText.h"
#include "app/Logger.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/SleepMilliseconds.h"
#include "qx/dsc/osdep/UniqueId.h"
#include "qx/dsc/osdep/path.h"

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;
using Kind = ManifestRecord::Kind;

namespace {

// How many seconds the backup waits at most for a name no archive has.
constexpr int kNameAttempts = 5;

// An error while checking counts as present, so a name whose state cannot be told is never taken.
bool Exists(const WString& path) {
    try {
        return osdep::PathExists(path);
    } catch (const qx::dsc::exception::Exception&) {
        return true;
    }
}

WString Stamp(const osdep::AbsTime& time) {
    // Names have one-second resolution, so two backups in the same second would share one name.
    return osdep::AbsTimeToString(time, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0);
}

// Whether an archive or run directory is named after this second or the next.
bool NameTaken(const WString& root) {
    const osdep::AbsTime now = osdep::Now();
    // The next second is checked too, because the run directory may be named a moment after this
    // check.
    for (const osdep::AbsTime& time : {now, now + osdep::AbsTime{0, 1}}) {
        const WString stamp = Stamp(time);
        if (Exists(osdep::CombinePath(root, stamp)) ||
            Exists(osdep::CombinePath(root, stamp + WString(L".zip")))) {
            return true;
        }
    }
    return false;
}

// `archive` named as pruning lists the backup root's archives, when it lies there.
WString InRoot(const WString& root, const WString& archive) {
    osdep::EntryStatus rootInfo;
    osdep::EntryStatus parentInfo;
    const NString rootPath = osdep::ToNativeName(root);
    const NString parentPath = osdep::ToNativeName(osdep::GetParentPath(archive));
    // Root and the archive's parent are compared by device and inode after following links, so the
    // same folder reached by another spelling still matches.
    if (osdep::StatusOf(rootPath.Data(), osdep::LinkRule::Follow, rootInfo) != 0 ||
        osdep::StatusOf(parentPath.Data(), osdep::LinkRule::Follow, parentInfo) != 0 ||
        rootInfo.device != parentInfo.device || rootInfo.inode != parentInfo.inode) {
        return WString();
    }
    return osdep::CombinePath(root, osdep::GetFileName(archive));
}

RestoreBackup Failed(std::string failure) {
    RestoreBackup backup;
    backup.result = RestoreBackup::Result::Failed;
    backup.failure = std::move(failure);
    return backup;
}

} // namespace

RestoreBackup BackUpBeforeRestore(const RestorePlan& plan, const WString& dataDirectory,
                                  const WString& restoredArchive,
                                  const std::vector<std::string>& stoppedServices,
                                  const std::function<void(const std::string&)>& note) {
    bool anyPresent = false;
    for (const RestoreItem& item : plan.items) {
        anyPresent = anyPresent || item.present;
    }
    if (!anyPresent) {
        // With nothing present there is nothing to save: a default result is returned and no
        // archive is made.
        return RestoreBackup{};
    }
    try {
        const WString root = osdep::CombinePath(dataDirectory, WString(L"ResetConfigs"));
        // zip adds to an archive that exists: the new one must have a name of its own.
        for (int attempt = 0; NameTaken(root); ++attempt) {
            // Example: if the name stays taken, attempts 0 to 4 each sleep one second and attempt
            // 5 fails, so at most five seconds are waited.
            if (attempt == kNameAttempts) {
                return Failed("archives named after the coming seconds are in " +
                              DisplayText(root) + " already");
            }
            osdep::SleepMilliseconds(1000);
        }
        Logger logger;
        // The backup root is made as a reset makes it.
        Backup backup(logger, {[&] { return dataDirectory; },
                               [](const WString& path) { osdep::CreateDirectories(path, 0755); }});
        if (!restoredArchive.IsEmpty()) {
            if (const WString kept = InRoot(root, restoredArchive); !kept.IsEmpty()) {
                // Marks the archive being restored as kept, so making the new archive does not
                // prune it.
                backup.Keep(kept);
            }
        }
        const WString directory = backup.Directory();
        if (directory.IsEmpty()) {
            // Says on standard error why the backup root is not used; the failure is this one.
            (void)backup.Create();
            return Failed("the backup directory could not be made in " + DisplayText(root));
        }
        const WString runDirectory = osdep::GetParentPath(directory);
        // Checked again with the run directory's actual name, since the clock may have moved past
        // the two seconds checked earlier.
        if (Exists(osdep::CombinePath(root, osdep::GetFileName(runDirectory) + WString(L".zip")))) {
            return Failed("an archive named after this second is in " + DisplayText(root) +
                          " already");
        }
        bool complete = true;
        for (const RestoreItem& item : plan.items) {
            if (!item.present) {
                continue;
            }
            const WString original = WideName(item.record.original);
            const WString name = osdep::GetFileName(original);
            WString copy = osdep::CombinePath(directory, name);
            // Whatever stands there already (the manifest's reserved name included) keeps it.
            if (Exists(copy)) {
                std::uint8_t id[16];
                osdep::CreateUniqueId(id);
                WString idText;
                osdep::UniqueIdToString(id, idText);
                // The id goes in front, so the entry's own name stays at the end of the copy's
                // name.
                copy = osdep::CombinePath(directory, idText + name);
            }
            osdep::CopyReport report;
            try {
                report = osdep::CopyEntry(original, copy);
            } catch (const qx::dsc::exception::Exception& exception) {
                // A thrown copy is recorded like a per-entry failure, so note reports it together
                // with the others.
                report.failures.push_back({original, NString(exception.what())});
            }
            for (const WString& skipped : report.skipped) {
                note("Not backed up, a special file without data: " + DisplayText(skipped));
            }
            for (const osdep::TreeProblem& failure : report.failures) {
                note("Backup failed: " + DisplayText(failure.path) + ": " + failure.reason.Data());
            }
            if (!report.Complete()) {
                complete = false;
                // The loop goes on so that every item's failures are noted before the whole backup
                // is given up.
                continue;
            }
            Kind kind = item.record.kind;
            if (kind != Kind::Store) {
                // A non-tree item is recorded as what stands there now, a link or a file, not as
                // the manifest's kind.
                kind = osdep::IsSymbolicLink(original) ? Kind::Link : Kind::File;
            }
            backup.RecordItem(kind, original, copy);
        }
        if (!complete) {
            // The copy is what failed: a directory left behind is no backup either way.
            (void)backup.RemoveDirectory(directory);
            return Failed("what is there now could not be copied completely");
        }
        for (const std::string& service : stoppedServices) {
            backup.RecordStoppedService(WideName(service));
        }
        // Only an archive counts; a record of any other kind fails the backup.
        if (backup.Create() < 0 || backup.Record().kind != BackupRecord::Kind::Archive) {
            return Failed("the archive of what is there now could not be made");
        }
        RestoreBackup made;
        made.result = RestoreBackup::Result::Archived;
        made.archive = backup.Record().path;
        return made;
    } catch (const qx::dsc::exception::Exception& exception) {
        return Failed(exception.what());
    }
}
