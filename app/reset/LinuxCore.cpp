#include "app/reset/LinuxCore.h"

#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/FormatLine.h"
#include "app/Locations.h"
#include "app/PendingReset.h"
#include "app/Progress.h"
#include "app/StepGuard.h"
#include "app/Systemctl.h"
#include "app/UnitName.h"
#include "app/reset/ConfigurationFiles.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/DirectoryTree.h"
#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/ProcessState.h"
#include "qx/dsc/osdep/UniqueId.h"
#include "qx/dsc/osdep/path.h"
#include "qxsysq/stdpath.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::InterruptingSignal;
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

// What stands at a store directory's path (given with its trailing "/"), looked at once, never
// followed.
enum class StorePlace { Absent, Directory, Link, Other, Unknown };

StorePlace LookAt(const WString& directory) {
    const NString native = osdep::NativeEntryPath(directory);
    osdep::EntryStatus info;
    if (const int error = osdep::StatusOf(native.Data(), osdep::LinkRule::NoFollow, info);
        error != 0) {
        // A failure other than its absence leaves it unknown: it is neither absent nor reset.
        return error == ENOENT || error == ENOTDIR ? StorePlace::Absent : StorePlace::Unknown;
    }
    return info.kind == osdep::EntryKind::Directory      ? StorePlace::Directory
           : info.kind == osdep::EntryKind::SymbolicLink ? StorePlace::Link
                                                         : StorePlace::Other;
}

// Whether the store directory `directory` (given with its trailing "/") is itself a link.
bool IsLink(const WString& directory) {
    WString path = directory;
    while (path.Size() > 1 && *path.At(path.Size() - 1) == L'/') {
        path = path.SubString(0, path.Size() - 1);
    }
    return osdep::IsSymbolicLink(path);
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
    return ToolDataDirectory();
}

void LinuxCore::ScheduleDeletion(const wchar_t* path) {
    Schedule(WString(path), nullptr);
}

void LinuxCore::ScheduleCopied(const WString& original, const osdep::CopyReport& found) {
    Schedule(original, &found);
}

void LinuxCore::Schedule(const WString& path, const osdep::CopyReport* found) {
    try {
        if (found != nullptr) {
            deletionHelper.AddPath(
                NString(found->source.data(), static_cast<std::uint32_t>(found->source.size())),
                found->sourceKind);
        } else {
            deletionHelper.AddPath(osdep::ToNativeName(path));
        }
    } catch (const qx::dsc::exception::Exception&) {
        // A path that cannot be written into the script is not scheduled.
        WriteQuietly(WString(L"Not scheduled for deletion, the path cannot be: ") + path +
                     WString(L"\n"));
        return;
    }
    WriteQuietly(WString(L"Scheduled for deletion at the next boot: ") + path + WString(L"\n"));
}

void LinuxCore::CreateDirectory(const WString& path) {
    osdep::CreateDirectories(path, 0755);
}

std::int32_t LinuxCore::StopServices() {
    // Read before anything of this run is installed: the services an earlier pending reset
    // stopped stay stopped, and this run's manifest must name them once it replaces that reset.
    backup.CarryServices(StoppedServicesOfPendingReset());
    std::vector<WString> notes;
    std::vector<WString> services;
    ConfigurationRead read = ConfigurationRead::Complete;
    for (WString& service : GetConfiguredServices(&notes, &read)) {
        // A pattern, an option or a blank would reach systemctl and the unit file as such.
        if (IsValidUnitName(service)) {
            services.push_back(std::move(service));
        } else {
            notes.push_back(WString(L"Skipped a service name that is not a valid unit name: ") +
                            service + WString(L"\n"));
        }
    }
    WriteNotes(notes);
    const WString storeServer(L"qxzrssvr.service");
    if (IsServiceEnabled(storeServer)) {
        services.push_back(storeServer);
    }
    // A configuration file that could not be read may name services that keep running.
    std::int32_t result = read == ConfigurationRead::Complete ? 0 : StatusFailure;
    // A history log that cannot be written, or a child that cannot be started, must not leave the
    // remaining services running or out of the unit's order: every service is still handled, and
    // the first such failure is raised once they all were.
    std::exception_ptr firstFailure;
    for (const WString& service : services) {
        // An interrupted run stops no further service.
        if (InterruptingSignal() != 0) {
            break;
        }
        try {
            if (IsServiceActive(service)) {
                const std::int32_t status = StopService(service);
                if (status < 0) {
                    result = status;
                }
            } else {
                logger.Write(WString(L"Skipping service that is not running: ") + service +
                             WString(L"\n"));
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
        backup.RecordStoppedService(name);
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
    const WString backupDirectory = GetBackupDirectory();
    try {
        osdep::EnsureTrailingSlash(base);
        const auto [dictionaries, data] = GetStoreDataDirectories(base);
        const auto [backupDictionaries, backupData] =
            backupDirectory.IsEmpty() ? std::pair<WString, WString>()
                                      : GetStoreDataDirectories(backupDirectory);
        // A link in place of the store (or of one of its directories) leads out of it: what it
        // points to is neither copied nor removed.
        if (IsLink(base)) {
            WriteQuietly(FormatLine(
                512,
                L"ZRS directory not backed up nor scheduled for deletion, it is a symbolic "
                L"link: %ls\n",
                base.Data()));
            return StatusFailure;
        }
        const struct {
            const WString& original;
            const WString& copy;
        } directories[] = {{data, backupData}, {dictionaries, backupDictionaries}};
        const StorePlace places[] = {LookAt(data), LookAt(dictionaries)};
        const bool anyFound =
            std::any_of(std::begin(places), std::end(places), [](StorePlace place) {
                return place != StorePlace::Absent && place != StorePlace::Other;
            });
        if (!anyFound) {
            WriteQuietly(FormatLine(512, L"No ZRS data directories found at:\n\t%ls\n\t%ls\n",
                                    data.Data(), dictionaries.Data()));
            return 0;
        }
        // Each directory is backed up on its own and removed at the next boot only when its copy
        // is complete; a directory that does not exist is not scheduled either, so that nothing
        // created after this run is removed without a backup.
        std::int32_t result = 0;
        std::vector<const WString*> scheduled;
        for (std::size_t i = 0; i < std::size(directories); ++i) {
            const auto& directory = directories[i];
            const StorePlace place = places[i];
            if (place == StorePlace::Link) {
                WriteQuietly(FormatLine(512,
                                        L"ZRS data directory not backed up nor scheduled for "
                                        L"deletion, it is a symbolic link: %ls\n",
                                        directory.original.Data()));
                result = StatusFailure;
            } else if (place == StorePlace::Unknown) {
                // Neither known to be absent nor backed up: not reset, and the step says so.
                WriteQuietly(FormatLine(512,
                                        L"ZRS data directory not backed up nor scheduled for "
                                        L"deletion, it cannot be examined: %ls\n",
                                        directory.original.Data()));
                result = StatusFailure;
            } else if (place == StorePlace::Directory) {
                osdep::CopyReport found;
                if (BackUp(directory.original, directory.copy, found)) {
                    backup.RecordItem(ManifestRecord::Kind::Store, directory.original,
                                      directory.copy);
                    ScheduleCopied(directory.original, found);
                    scheduled.push_back(&directory.original);
                } else {
                    result = StatusFailure;
                }
            }
        }
        if (scheduled.size() == 2) {
            WriteQuietly(FormatLine(
                512, L"Following ZRS data directories scheduled for deletion:\n\t%ls\n\t%ls\n",
                scheduled[0]->Data(), scheduled[1]->Data()));
        } else if (scheduled.size() == 1) {
            WriteQuietly(
                FormatLine(512, L"Following ZRS data directories scheduled for deletion:\n\t%ls\n",
                           scheduled[0]->Data()));
        }
        return result;
    } catch (const qx::dsc::exception::Exception&) {
        return StatusFailure;
    }
}

bool LinuxCore::BackUp(const WString& original, const WString& copy, osdep::CopyReport& found) {
    if (copy.IsEmpty()) {
        WriteQuietly(WString(L"Not scheduled for deletion, there is no backup directory: ") +
                     original + WString(L"\n"));
        return false;
    }
    osdep::CopyReport report;
    try {
        if (ProgressLine::Wanted()) {
            // An operator at a terminal sees how far the copy is: the totals come first.
            std::uint64_t entries = 1;
            std::uint64_t bytes = 0;
            osdep::EntryStatus info;
            const NString native = osdep::ToNativeName(original);
            if (osdep::StatusOf(native.Data(), osdep::LinkRule::NoFollow, info) != 0) {
                // Nothing to count: a link, or a failure the copy itself reports.
            } else if (info.kind == osdep::EntryKind::Directory) {
                // The copy reports what is below the directory, not the directory itself.
                entries = 0;
                osdep::ListTree(original, [&](const osdep::TreeEntry& entry) {
                    ++entries;
                    bytes += entry.kind == osdep::TreeEntry::Kind::RegularFile ? entry.size : 0;
                });
            } else if (info.kind == osdep::EntryKind::RegularFile) {
                bytes = info.size;
            }
            ProgressLine line(std::string("Copying ") + osdep::ToDisplayText(original).Data(),
                              entries, bytes);
            const osdep::CopyProgress progress = [&](std::uint64_t size) { line.Advance(size); };
            report = osdep::CopyEntry(original, copy, &progress);
        } else {
            report = osdep::CopyEntry(original, copy);
        }
    } catch (const qx::dsc::exception::Exception& exception) {
        report.failures.push_back({original, NString(exception.what())});
    }
    for (const WString& skipped : report.skipped) {
        // FIFOs, sockets and devices hold no data: nothing of them is lost.
        WriteQuietly(WString(L"Not backed up, a special file without data: ") + skipped +
                     WString(L"\n"));
    }
    for (const osdep::TreeProblem& failure : report.failures) {
        WriteQuietly(WString(L"Backup failed: ") + failure.path + WString(L": ") +
                     WString(failure.reason) + WString(L"\n"));
    }
    if (!report.Complete()) {
        WriteQuietly(WString(L"Not scheduled for deletion, its backup is incomplete: ") + original +
                     WString(L"\n"));
    }
    const bool complete = report.Complete();
    found = std::move(report);
    return complete;
}

void LinuxCore::WriteNotes(const std::vector<WString>& notes) {
    for (const WString& note : notes) {
        // The configuration files are read once per section: a file's note goes in once.
        if (writtenNotes.insert(std::wstring(note.Data(), note.Size())).second) {
            WriteQuietly(note);
        }
    }
}

void LinuxCore::WriteQuietly(const WString& line) {
    try {
        logger.Write(line);
    } catch (const qx::dsc::exception::Exception&) {
    }
}

std::int32_t LinuxCore::ResetConfigurationFiles() {
    const WString backupDirectory = GetBackupDirectory();
    std::vector<WString> notes;
    std::int64_t listed = 0;
    std::int32_t scheduled = 0;
    std::int32_t result = 0;
    ConfigurationRead read = ConfigurationRead::Complete;
    // One configured path at a time: however many there are, none is held longer than its turn.
    ForEachConfiguredPath(
        &notes,
        [&](WString&& entry) {
            ++listed;
            if (entry.IsEmpty()) {
                return;
            }
            WString target;
            ManifestRecord::Kind kind = ManifestRecord::Kind::File;
            try {
                // A link is backed up as the link itself: that is what the removal takes away.
                if (osdep::IsSymbolicLink(entry)) {
                    kind = ManifestRecord::Kind::Link;
                } else if (!osdep::IsRegularFile(entry)) {
                    return;
                }
                if (!backupDirectory.IsEmpty()) {
                    const WString name = osdep::GetFileName(entry);
                    target = osdep::CombinePath(backupDirectory, name);
                    // Whatever stands there already (another configured file of that name, the
                    // store's copy) keeps its place.
                    if (osdep::PathExists(target)) {
                        std::uint8_t id[16];
                        osdep::CreateUniqueId(id);
                        WString idText;
                        osdep::UniqueIdToString(id, idText);
                        target = osdep::CombinePath(backupDirectory, idText + name);
                    }
                }
            } catch (const qx::dsc::exception::Exception& exception) {
                // A path the system refuses (too long, a component that is no directory, ...) fails
                // the step and is named with the reason.
                WriteQuietly(
                    WString(L"Not backed up nor scheduled for deletion, the path cannot be "
                            L"used: ") +
                    entry + WString(L": ") + osdep::FromNativeName(exception.what()) +
                    WString(L"\n"));
                result = StatusFailure;
                return;
            }
            osdep::CopyReport found;
            if (!BackUp(entry, target, found)) {
                result = StatusFailure;
                return;
            }
            backup.RecordItem(kind, entry, target);
            ScheduleCopied(entry, found);
            ++scheduled;
        },
        &read);
    WriteNotes(notes);
    // A configuration file that could not be read may name files that were not reset.
    if (read == ConfigurationRead::Incomplete) {
        result = StatusFailure;
    }
    const std::int32_t total = qx::dsc::NumericCast<std::int32_t>(listed);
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

std::int32_t LinuxCore::InstallCleanup() {
    NString scriptDirectory;
    try {
        scriptDirectory = osdep::ToNativeName(GetDataDirectory());
    } catch (const std::exception& exception) {
        WriteQuietly(WString(L"The tool's data directory cannot be found: ") +
                     osdep::FromNativeName(exception.what()) + WString(L"\n"));
    }
    std::int32_t status = StatusFailure;
    if (!scriptDirectory.IsEmpty()) {
        using Kind = LinuxFileDeletionOnRebootHelper::BackupKind;
        const BackupRecord& record = backup.Record();
        const Kind kind = record.kind == BackupRecord::Kind::Archive ? Kind::Archive : Kind::None;
        try {
            deletionHelper.RequireBackup(osdep::ToNativeName(record.path), kind, record.size);
        } catch (const qx::dsc::exception::Exception&) {
            deletionHelper.RequireBackup(NString(), Kind::None, 0);
        }
        status = deletionHelper.Finish(scriptDirectory);
    }
    if (status < 0) {
        // Without a complete script and unit nothing is removed at the next boot: say so.
        RecordStepFailure();
        PrintErrorLine("Scheduling the reset for the next boot failed!\n", status);
        WriteQuietly(WString(L"Scheduling the reset for the next boot failed: ") +
                     osdep::FromNativeName(deletionHelper.FailureReason().Data(),
                                           deletionHelper.FailureReason().Size()) +
                     WString(L".\n"));
    } else if (deletionHelper.ReplacedPendingReset()) {
        WriteQuietly(
            WString(L"A reset left pending by an earlier run was replaced by this one.\n"));
    }
    return status;
}

std::int32_t LinuxCore::OfferReboot() {
    std::int32_t status = 0;
    if (backup.Record().kind == BackupRecord::Kind::Failed) {
        // Without its backup nothing of this run may go at the next boot: nothing is written, and
        // a reset that an earlier run left pending stays exactly as it was.
        WriteQuietly(WString(L"Nothing was scheduled for the next boot: the backup failed.\n"));
    } else {
        status = InstallCleanup();
    }
    // An interrupted run asks nothing more.
    if (InterruptingSignal() != 0) {
        return status;
    }
    // An operator at a terminal sees what was done; scripted output stays as it was.
    if (osdep::IsTerminal(osdep::StandardStream::Output)) {
        PrintSummary(status >= 0 && backup.Record().kind != BackupRecord::Kind::Failed);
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

void LinuxCore::PrintSummary(bool scheduled) {
    std::string text = "   Summary:\n   - Backup archive: ";
    const BackupRecord& record = backup.Record();
    switch (record.kind) {
    case BackupRecord::Kind::Archive:
        text += osdep::ToDisplayText(record.path).Data();
        break;
    case BackupRecord::Kind::Failed:
        text += "none; the backup failed";
        break;
    case BackupRecord::Kind::None:
        text += "none";
        break;
    }
    text += "\n   - Services stopped:";
    const std::vector<std::string>& stopped = backup.StoppedServices();
    for (std::size_t i = 0; i < stopped.size(); ++i) {
        text += (i == 0 ? " " : ", ") + stopped[i];
    }
    text += stopped.empty() ? " none\n" : "\n";
    const std::vector<NString> paths = deletionHelper.ScheduledPaths();
    if (!scheduled || paths.empty()) {
        text += "   - Nothing will be removed at the next boot.\n";
    } else {
        text += "   - Removed at the next boot:\n";
        for (const NString& path : paths) {
            text += "       ";
            text += Shown(path);
            text += "\n";
        }
        text += "   - To cancel this before rebooting: resetqxconfig --cancel\n";
    }
    text += "\n";
    Print(text.c_str());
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
