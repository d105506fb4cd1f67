#include "app/LinuxCore.h"

#include "app/ConfigurationFiles.h"
#include "app/Console.h"
#include "app/FormatLine.h"
#include "app/StepGuard.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/UniqueId.h"
#include "qx/dsc/osdep/path.h"
#include "qxsysq/stdpath.h"

#include <exception>
#include <initializer_list>
#include <unistd.h>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

constexpr std::int32_t kRebootNotice = 101;
constexpr std::int32_t kRebootQuestion = 102;
constexpr std::int32_t kRebootFailed = 103;

const char kHashLine[] =
    "##########################################################################";
static_assert(sizeof(kHashLine) - 1 == 74);

NString RebootNotice() {
    NString text(kHashLine);
    text.Append("\nYour system needs to be rebooted for Kelmant to take effect.\n"
                "Any unsaved data will be lost. Please save your work before rebooting.\n");
    text.Append(kHashLine);
    return text;
}

// Runs "systemctl" with `arguments` in a fresh runner and returns its exit code (-1 when it could
// not be waited for, 1 when it could not be started).
std::int32_t RunSystemctl(std::initializer_list<WString> arguments) {
    std::vector<WString> list{WString(L"systemctl")};
    list.insert(list.end(), arguments.begin(), arguments.end());
    osdep::CommandLineApplication systemctl(WString(), osdep::ExternalApplication::Vfork);
    return systemctl.Run(WString(), list);
}

} // namespace

LinuxCore::LinuxCore() {
    messages.max_load_factor(1.0f);
    messages.emplace(kRebootNotice, RebootNotice());
    messages.emplace(kRebootQuestion, NString("Would you like to reboot now? (Y/N): "));
    messages.emplace(kRebootFailed,
                     NString("Reboot failed. You need to reboot your system manually."));
}

LinuxCore::~LinuxCore() = default;

WString LinuxCore::GetDataDirectory() {
    return osdep::CombinePath(qxsysq::getSharedStateDir(), WString(L"resetqxconfig"));
}

void LinuxCore::ScheduleDeletion(const wchar_t* path) {
    try {
        deletionHelper.AddPath(osdep::ToNativeName(WString(path)));
    } catch (const qx::dsc::exception::Exception&) {
        // A path that cannot be written into the script is not scheduled.
    }
}

void LinuxCore::CreateDirectory(const WString& path) {
    osdep::CreateDirectories(path, 0755);
}

std::int32_t LinuxCore::StopServices() {
    std::vector<WString> services = GetConfiguredServices();
    const WString storeServer(L"qxzrssvr.service");
    if (IsServiceEnabled(storeServer)) {
        services.push_back(storeServer);
    }
    std::int32_t result = 0;
    // A history log that cannot be written, or a child that cannot be started, must not leave the
    // remaining services running or out of the unit's order: every service is still handled, and
    // the first such failure is raised once they all were.
    std::exception_ptr firstFailure;
    for (const WString& service : services) {
        try {
            if (IsServiceActive(service)) {
                const std::int32_t status = StopService(service);
                if (status < 0) {
                    result = status;
                }
            } else {
                // No line end: consecutive skips share one history-log line.
                logger.Write(WString(L"Skipping service that is not running: ") + service);
            }
        } catch (...) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
        // Stopped, skipped or failed: the boot-time cleanup must run before it either way.
        deletionHelper.AddService(NString(service));
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    return result;
}

bool LinuxCore::IsServiceEnabled(const WString& name) {
    return RunSystemctl({WString(L"is-enabled"), WString(L"-q"), name}) == 0;
}

bool LinuxCore::IsServiceActive(const WString& name) {
    return RunSystemctl({WString(L"is-active"), WString(L"-q"), name}) == 0;
}

std::int32_t LinuxCore::StopService(const WString& name) {
    const std::int32_t exitCode = RunSystemctl({WString(L"stop"), name});
    if (exitCode == 0) {
        return 0;
    }
    logger.Write(FormatLine(512, L"Failed stopping service %ls with error code %d\n", name.Data(),
                            exitCode));
    return StatusFailure;
}

std::pair<WString, WString> LinuxCore::GetStoreDataDirectories(const WString& base) {
    WString dictionaries = GetDataDictionariesDirectory(base);
    osdep::EnsureTrailingSlash(dictionaries);
    WString data = osdep::CombinePath(base, WString(L"Data"));
    osdep::EnsureTrailingSlash(data);
    return {dictionaries, data};
}

std::int32_t LinuxCore::ResetStoreData() {
    WString base = osdep::CombinePath(osdep::GetPublicAppDataDirectory(), WString(L"zrs"));
    const WString backup = GetBackupDirectory();
    try {
        osdep::EnsureTrailingSlash(base);
        const auto [dictionaries, data] = GetStoreDataDirectories(base);
        const bool haveData = osdep::IsDirectory(data);
        const bool haveDictionaries = osdep::IsDirectory(dictionaries);
        if (!haveData && !haveDictionaries) {
            WriteQuietly(FormatLine(512, L"No ZRS data directories found at:\n\t%ls\n\t%ls\n",
                                    data.Data(), dictionaries.Data()));
            return 0;
        }
        // Each directory is backed up on its own, so that a missing one costs nothing of the
        // other; a copy that fails is reported, since the next boot deletes the original.
        std::int32_t result = 0;
        if (backup.IsEmpty()) {
            result = StatusFailure;
        } else {
            const auto [backupDictionaries, backupData] = GetStoreDataDirectories(backup);
            if (haveData && !CopyStoreDirectory(data, backupData)) {
                result = StatusFailure;
            }
            if (haveDictionaries && !CopyStoreDirectory(dictionaries, backupDictionaries)) {
                result = StatusFailure;
            }
        }
        ScheduleDeletion(data.Data());
        ScheduleDeletion(dictionaries.Data());
        WriteQuietly(FormatLine(
            512, L"Following ZRS data directories scheduled for deletion:\n\t%ls\n\t%ls\n",
            data.Data(), dictionaries.Data()));
        return result;
    } catch (const qx::dsc::exception::Exception&) {
        return StatusFailure;
    }
}

bool LinuxCore::CopyStoreDirectory(const WString& source, const WString& destination) {
    try {
        osdep::CopyDirectoryTree(source, destination);
        return true;
    } catch (const qx::dsc::exception::Exception& exception) {
        ReportStepException(&exception);
        return false;
    }
}

void LinuxCore::WriteQuietly(const WString& line) {
    try {
        logger.Write(line);
    } catch (const qx::dsc::exception::Exception&) {
    }
}

std::int32_t LinuxCore::ResetConfigurationFiles() {
    const WString backup = GetBackupDirectory();
    const std::vector<WString> entries = GetConfiguredPaths();
    const std::int32_t total =
        qx::dsc::NumericCast<std::int32_t>(static_cast<std::int64_t>(entries.size()));
    std::int32_t scheduled = 0;
    std::int32_t result = 0;
    for (const WString& entry : entries) {
        if (entry.IsEmpty()) {
            continue;
        }
        WString name;
        WString target;
        try {
            if (!osdep::IsRegularFile(entry)) {
                continue;
            }
            name = osdep::GetFileName(entry);
            target = osdep::CombinePath(backup, name);
        } catch (const qx::dsc::exception::Exception&) {
            result = StatusFailure;
            continue;
        }
        try {
            // Without this run's directory the copy would land relative to the current one.
            if (backup.IsEmpty()) {
                QX_THROW(qx::dsc::exception::NonexistentException);
            }
            if (osdep::IsRegularFile(target)) {
                // Another configured file of the same name is already there.
                std::uint8_t id[16];
                osdep::CreateUniqueId(id);
                WString idText;
                osdep::UniqueIdToString(id, idText);
                target = osdep::CombinePath(backup, idText + name);
            }
            osdep::CopyFile(entry, target, true);
        } catch (const qx::dsc::exception::Exception&) {
            result = StatusFailure;
        }
        // Scheduled even when its copy failed: the file is reset as configured.
        ScheduleDeletion(entry.Data());
        ++scheduled;
    }
    if (total != 0) {
        try {
            osdep::AbsTime now = osdep::Now();
            const WString time =
                osdep::AbsTimeToString(now, nullptr, nullptr, 0, 1, false, nullptr, 0);
            logger.Write(
                FormatLine(128, L"%d of %d QX configuration files scheduled for deletion at %ls\n",
                           scheduled, total, time.Data()));
        } catch (const qx::dsc::exception::Exception&) {
            return StatusFailure;
        }
    }
    return result;
}

std::int32_t LinuxCore::OfferReboot() {
    if (const std::int32_t status = deletionHelper.Finish(); status < 0) {
        // Without a complete script and unit nothing is removed at the next boot: say so.
        PrintErrorLine("Scheduling the reset for the next boot failed!\n", status);
        WriteQuietly(WString(L"Scheduling the reset for the next boot failed.\n"));
    }
    ShowMessage(kRebootNotice, true);
    Print("\n");
    for (;;) {
        const std::int32_t answer = ShowMessage(kRebootQuestion, false);
        if (answer == 1) {
            sync();
            osdep::CommandLineApplication reboot(WString(), osdep::ExternalApplication::Vfork);
            const std::int32_t exitCode = reboot.Run(WString(L"reboot"), WString());
            if (exitCode == 0) {
                return 0;
            }
            WriteQuietly(FormatLine(128, L"Reboot failed. Error Code: %d\n", exitCode));
            ShowMessage(kRebootFailed, true);
            Print("\n");
            return StatusFailure;
        }
        // A closed input can never answer; the administrator reboots later.
        if (answer == 0 || InputEnded()) {
            logger.Write(WString(L"User opted for manual reboot.\n"));
            return 1;
        }
    }
}

WString LinuxCore::GetDataDictionariesDirectory(const WString& base) {
    return osdep::CombinePath(base, WString(L"DataDictionaries"));
}

std::int32_t LinuxCore::ShowMessage(std::int32_t key, bool noAnswer) {
    const NString& text = messages.at(key);
    Print(text.Data());
    if (noAnswer) {
        return -1;
    }
    return ReadYesNo();
}
