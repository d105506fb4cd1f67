#include "app/Core.h"

#include "app/Console.h"
#include "app/FormatLine.h"
#include "app/StepGuard.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FindFiles.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unistd.h>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

// The backup root keeps this many archives, the newest by modification time.
constexpr std::size_t kArchivesKept = 5;

} // namespace

void Core::CreateDirectory(const WString& path) {
    osdep::CreateDirectories(path);
}

std::int32_t Core::Execute() {
    if (delayRequested != 0) {
        sleep(2);
    }
    // Closes the vendor's setup tool and waits until every instance has ended; finding none is
    // fine.
    [[maybe_unused]] int ignored = std::system("killall -qw QXDravell.exe");
    return RunSequence() < 0 ? 5 : 0;
}

std::int32_t Core::RunSequence() {
    // The start line is best-effort: a run is not held up by its own history.
    GuardQuietly([&] {
        osdep::AbsTime now = osdep::Now();
        const WString time = osdep::AbsTimeToString(now, nullptr, nullptr, 0, 1, false, nullptr, 0);
        Log(FormatLine(128, L"Kelmant Utility started at: %ls\n", time.Data()));
    });

    Print("Stopping the QX Configuration Manager and dependent services...\n");
    const std::int32_t stopStatus = GuardStep([&] { return StopServices(); });
    if (stopStatus < 0) {
        PrintErrorLine("Stopping the QX Configuration Manager and dependent services failed!\n",
                       stopStatus);
    }

    Print("Resetting configuration data...\n");
    const std::int32_t storeStatus = GuardStep([&] { return ResetStoreData(); });
    const std::int32_t filesStatus = GuardStep([&] { return ResetConfigurationFiles(); });
    if (storeStatus < 0) {
        PrintErrorLine("Configuration data reset failed!\n", storeStatus);
    } else if (filesStatus < 0) {
        PrintErrorLine("Configuration data reset failed!\n", filesStatus);
    }

    GuardStep([&] {
        Log(L"Reset finished. Ready to reboot system.\n");
        return 0;
    });

    Print("Creating a backup of the current configuration data...\n");
    const std::int32_t backupStatus = GuardStep([&] { return CreateBackup(); });
    if (backupStatus < 0) {
        PrintErrorLine("Backup of the current configuration data failed!\n", backupStatus);
    } else {
        Print("\n\n");
    }

    GuardStep([&] { return OfferReboot(); });
    return backupStatus;
}

void Core::Log(const WString& message) {
    (void)GetBackupDirectory();
    logger.Write(message);
}

WString Core::GetBackupDirectory() {
    if (!backupDirectory.IsEmpty()) {
        return backupDirectory;
    }
    try {
        WString dir = GetDataDirectory();
        osdep::EnsureTrailingSlash(dir);
        dir.Append(L"ResetConfigs");
        osdep::EnsureTrailingSlash(dir);
        CreateDirectory(dir);
        logger.Open(std::make_unique<osdep::LogFile>(osdep::CombinePath(dir, L"ResetHistory.log")));
        osdep::AbsTime now = osdep::Now();
        dir.Append(osdep::AbsTimeToString(now, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0));
        osdep::EnsureTrailingSlash(dir);
        osdep::CreateDirectories(dir);
        backupDirectory = dir;
    } catch (const qx::dsc::exception::Exception&) {
        // The next call tries again; meanwhile the run goes on without a backup directory.
    }
    return backupDirectory;
}

std::int32_t Core::CreateBackup() {
    const WString dir = backupDirectory;
    // Without this run's directory there is nothing to archive, and a relative search would look
    // at whatever the current directory holds.
    if (dir.IsEmpty()) {
        return StatusFailure;
    }
    std::int32_t result = 0;
    // Hidden entries count: a configured file may be hidden, and the next boot deletes its
    // original.
    if (!osdep::FindFiles(osdep::CombinePath(osdep::EscapeWildcards(dir), WString(L"*")),
                          osdep::IncludeHidden)
             .empty()) {
        // "dir" ends in "/": its parent is the run's directory, whose parent is the backup root.
        const WString runDirectory = osdep::GetParentPath(dir);
        const WString root = osdep::GetParentPath(runDirectory);
        const WString name = osdep::GetFileName(runDirectory);
        result = ArchiveDirectory(osdep::CombinePath(root, name + WString(L".zip")), dir);
        (void)PruneBackups(root);
    }
    if (result < 0) {
        // The directory is the only copy of what the next boot deletes: it stays.
        std::cerr << "resetqxconfig: the backup could not be archived; its files remain in "
                  << osdep::ToDisplayText(dir).Data() << "\n"
                  << std::flush;
        return result;
    }
    (void)RemoveBackupDirectory(dir);
    return result;
}

std::int32_t Core::ArchiveDirectory(const WString& archivePath, const WString& directory) {
    osdep::CommandLineApplication zip(directory, osdep::ExternalApplication::Vfork);
    const std::vector<WString> arguments{WString(L"zip"), WString(L"-qr"), archivePath,
                                         WString(L".")};
    return zip.Run(WString(), arguments) == 0 ? 0 : StatusFailure;
}

std::int32_t Core::PruneBackups(const WString& backupRoot) {
    struct Archive {
        osdep::AbsTime time;
        WString path;
    };
    std::vector<Archive> archives;
    for (WString& path : osdep::FindFiles(
             osdep::CombinePath(osdep::EscapeWildcards(backupRoot), WString(L"*.zip")))) {
        archives.push_back({osdep::GetModificationTime(path), std::move(path)});
    }
    // Newest first; equal times put the path that compares greater first.
    std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
        if (a.time.seconds != b.time.seconds) {
            return a.time.seconds > b.time.seconds;
        }
        if (a.time.fraction != b.time.fraction) {
            return a.time.fraction > b.time.fraction;
        }
        return a.path.CompareExact(b.path) > 0;
    });
    try {
        for (std::size_t i = kArchivesKept; i < archives.size(); ++i) {
            osdep::DeleteFile(archives[i].path, false);
        }
    } catch (const qx::dsc::exception::Exception&) {
        return StatusFailure;
    }
    return 0;
}

std::int32_t Core::RemoveBackupDirectory(const WString& directory) {
    if (directory.IsEmpty()) {
        return 0;
    }
    try {
        osdep::DeleteDirectoryTree(directory);
    } catch (const qx::dsc::exception::Exception&) {
        return StatusFailure;
    }
    return 0;
}
