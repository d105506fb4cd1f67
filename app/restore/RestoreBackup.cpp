#include "app/restore/RestoreBackup.h"

#include "app/DisplayText.h"
#include "app/reset/Core.h"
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

// The engine's backup steps, without a reset around them.
class BackupEngine : public Core {
public:
    explicit BackupEngine(WString dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

    WString GetDataDirectory() override { return dataDirectory_; }
    void ScheduleDeletion(const wchar_t*) override {}
    void CreateDirectory(const WString& path) override { osdep::CreateDirectories(path, 0755); }
    std::int32_t StopServices() override { return 0; }
    std::int32_t ResetStoreData() override { return 0; }
    std::int32_t ResetConfigurationFiles() override { return 0; }
    std::int32_t OfferReboot() override { return 0; }
    WString GetDataDictionariesDirectory(const WString& base) override {
        return osdep::CombinePath(base, WString(L"DataDictionaries"));
    }

    using Core::RecordBackedUpItem;
    using Core::RecordStoppedService;

    void Keep(const WString& archive) { keptArchives.push_back(archive); }
    // The archive made, empty when none.
    WString Archive() const {
        return backupRecord.kind == BackupRecord::Kind::Archive ? backupRecord.path : WString();
    }

private:
    WString dataDirectory_;
};

bool Exists(const WString& path) {
    try {
        return osdep::PathExists(path);
    } catch (const qx::dsc::exception::Exception&) {
        return true;
    }
}

WString Stamp(const osdep::AbsTime& time) {
    return osdep::AbsTimeToString(time, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0);
}

// Whether an archive or run directory is named after this second or the next.
bool NameTaken(const WString& root) {
    const osdep::AbsTime now = osdep::Now();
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
        return RestoreBackup{};
    }
    try {
        const WString root = osdep::CombinePath(dataDirectory, WString(L"ResetConfigs"));
        // zip adds to an archive that exists: the new one must have a name of its own.
        for (int attempt = 0; NameTaken(root); ++attempt) {
            if (attempt == kNameAttempts) {
                return Failed("archives named after the coming seconds are in " +
                              DisplayText(root) + " already");
            }
            osdep::SleepMilliseconds(1000);
        }
        BackupEngine engine(dataDirectory);
        if (!restoredArchive.IsEmpty()) {
            if (const WString kept = InRoot(root, restoredArchive); !kept.IsEmpty()) {
                engine.Keep(kept);
            }
        }
        const WString directory = engine.GetBackupDirectory();
        if (directory.IsEmpty()) {
            // Says on standard error why the backup root is not used.
            (void)engine.CreateBackup();
            return Failed("the backup directory could not be made in " + DisplayText(root));
        }
        const WString runDirectory = osdep::GetParentPath(directory);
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
                copy = osdep::CombinePath(directory, idText + name);
            }
            osdep::CopyReport report;
            try {
                report = osdep::CopyEntry(original, copy);
            } catch (const qx::dsc::exception::Exception& exception) {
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
                continue;
            }
            Kind kind = item.record.kind;
            if (kind != Kind::Store) {
                kind = osdep::IsSymbolicLink(original) ? Kind::Link : Kind::File;
            }
            engine.RecordBackedUpItem(kind, original, copy);
        }
        if (!complete) {
            (void)engine.RemoveBackupDirectory(directory);
            return Failed("what is there now could not be copied completely");
        }
        for (const std::string& service : stoppedServices) {
            engine.RecordStoppedService(WideName(service));
        }
        if (engine.CreateBackup() < 0 || engine.Archive().IsEmpty()) {
            return Failed("the archive of what is there now could not be made");
        }
        RestoreBackup backup;
        backup.result = RestoreBackup::Result::Archived;
        backup.archive = engine.Archive();
        return backup;
    } catch (const qx::dsc::exception::Exception& exception) {
        return Failed(exception.what());
    }
}
