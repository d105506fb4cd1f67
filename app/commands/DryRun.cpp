#include "app/commands/DryRun.h"

#include "app/Archives.h"
#include "app/Console.h"
#include "app/DisplayText.h"
#include "app/ExitStatus.h"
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

std::string Show(const WString& path) {
    return osdep::ToDisplayText(path).Data();
}

std::string ShowBytes(std::string_view bytes) {
    return Show(osdep::FromNativeName(bytes.data(), bytes.size()));
}

// What a dry run found out; printed in sections as it goes.
class Preview {
public:
    void Line(const std::string& text) { Print((text + "\n").c_str()); }
    void Heading(const char* text) { Print((std::string("\n") + text + "\n").c_str()); }
    // A finding that would keep a real run from succeeding.
    void Problem(const std::string& text) {
        problems.push_back(text);
        Line("   " + text);
    }
    const std::vector<std::string>& Problems() const { return problems; }
    std::vector<std::string> scheduled;
    std::vector<std::string> services;

private:
    std::vector<std::string> problems;
};

// Whether `name` is an executable file in a directory of PATH.
bool OnPath(const char* name) {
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

void PreviewServices(Preview& preview) {
    preview.Heading("Services it would stop:");
    std::vector<WString> notes;
    std::vector<WString> services;
    try {
        services = GetConfiguredServices(&notes);
    } catch (const std::exception& exception) {
        preview.Problem(std::string("The reset configuration files cannot be read: ") +
                        exception.what());
    }
    for (const WString& note : notes) {
        std::string text = Show(note);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        preview.Line("   Note: " + text);
    }
    std::vector<WString> valid;
    for (WString& service : services) {
        if (IsValidUnitName(service)) {
            valid.push_back(std::move(service));
        } else {
            preview.Line("   " + Show(service) + ": not a valid unit name, would be skipped");
        }
    }
    const WString storeServer(L"qxzrssvr.service");
    if (RunSystemctl({WString(L"is-enabled"), WString(L"-q"), storeServer}) == 0) {
        valid.push_back(storeServer);
    }
    if (valid.empty()) {
        preview.Line("   none");
    }
    for (const WString& service : valid) {
        const bool active = RunSystemctl({WString(L"is-active"), WString(L"-q"), service}) == 0;
        preview.Line("   " + Show(service) +
                     (active ? ": running, would be stopped" : ": not running, would be skipped"));
        preview.services.push_back(Show(service));
    }
}

// Counts one store directory's entries and bytes and names what a copy would miss.
void PreviewStoreDirectory(Preview& preview, const WString& directory) {
    const std::string shown = Show(directory);
    osdep::EntryStatus info;
    const std::string native = WithoutTrailingSlashes(NativeBytes(directory));
    if (const int error = osdep::StatusOf(native, osdep::LinkRule::NoFollow, info); error != 0) {
        if (error == ENOENT) {
            preview.Line("   " + shown + ": not present, nothing to do");
        } else {
            preview.Problem(shown + ": cannot be examined: " + osdep::ErrorText(error).Data());
        }
        return;
    }
    if (info.kind == osdep::EntryKind::SymbolicLink) {
        preview.Problem(shown + ": a symbolic link, would be neither copied nor removed");
        return;
    }
    if (info.kind != osdep::EntryKind::Directory) {
        preview.Line("   " + shown + ": not a directory, left alone");
        return;
    }
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> leftOut;
    std::vector<osdep::TreeProblem> problems;
    try {
        osdep::ListTree(
            directory,
            [&](const osdep::TreeEntry& entry) {
                ++entries;
                if (entry.kind == osdep::TreeEntry::Kind::RegularFile) {
                    bytes += entry.size;
                } else if (entry.kind == osdep::TreeEntry::Kind::Other) {
                    leftOut.emplace_back(entry.relativePath.Data(), entry.relativePath.Size());
                }
            },
            osdep::ListDetail::Kinds, &problems);
    } catch (const std::exception& exception) {
        preview.Problem(shown + ": cannot be read: " + exception.what());
        return;
    }
    preview.Line("   " + shown + ": " + Counted(entries, "entry", "entries") + ", " +
                 Counted(bytes, "byte", "bytes"));
    for (const std::string& relative : leftOut) {
        preview.Line("   Left out, holds no data (FIFO, socket or device): " + shown + "/" +
                     ShowBytes(relative));
    }
    for (const osdep::TreeProblem& problem : problems) {
        preview.Problem("Could not be backed up: " + Show(problem.path) + ": " +
                        problem.reason.Data());
    }
    if (problems.empty()) {
        preview.scheduled.push_back(WithoutTrailingSlashes(shown));
    } else {
        preview.Line("   " + shown +
                     ": its backup would be incomplete, so it would not be removed");
    }
}

void PreviewConfiguredFiles(Preview& preview) {
    preview.Heading("Configured files it would back up:");
    std::vector<WString> paths;
    try {
        paths = GetConfiguredPaths(nullptr);
    } catch (const std::exception& exception) {
        preview.Problem(std::string("The reset configuration files cannot be read: ") +
                        exception.what());
    }
    std::size_t listed = 0;
    for (const WString& path : paths) {
        if (path.IsEmpty()) {
            continue;
        }
        ++listed;
        const std::string shown = Show(path);
        const std::string native = NativeBytes(path);
        osdep::EntryStatus info;
        if (const int error = osdep::StatusOf(native, osdep::LinkRule::NoFollow, info);
            error != 0) {
            if (error == ENOENT || error == ENOTDIR) {
                preview.Line("   " + shown + ": not present, nothing to do");
            } else {
                preview.Problem("Could not be backed up: " + shown + ": " +
                                osdep::ErrorText(error).Data());
            }
            continue;
        }
        if (info.kind == osdep::EntryKind::SymbolicLink) {
            preview.Line("   " + shown + ": a symbolic link, backed up as the link");
        } else if (info.kind != osdep::EntryKind::RegularFile) {
            preview.Line("   " + shown + ": not a regular file, left alone");
            continue;
        } else if (const int error = osdep::CheckReadable(native); error != 0) {
            preview.Problem("Could not be backed up: " + shown + ": " +
                            osdep::ErrorText(error).Data());
            continue;
        } else {
            preview.Line("   " + shown + ": " + std::to_string(info.size) + " bytes");
        }
        preview.scheduled.push_back(shown);
    }
    if (listed == 0) {
        preview.Line("   none");
    }
}

// Says whether the directory `path` may hold the backups; false when it may not.
bool PreviewTrust(Preview& preview, const WString& path) {
    const std::string native = NativeBytes(path);
    osdep::EntryStatus info;
    if (const int error = osdep::StatusOf(native, osdep::LinkRule::NoFollow, info); error != 0) {
        if (error == ENOENT) {
            preview.Line("   " + Show(path) + " would be created");
            return true;
        }
        preview.Problem(Show(path) + ": cannot be examined: " + osdep::ErrorText(error).Data());
        return false;
    }
    // A real run is root's: the directory must be root's, whoever looks now.
    const std::string reason = osdep::UntrustedDirectoryReason(path, 0).Data();
    if (!reason.empty()) {
        preview.Problem("The backup would fail: " + Show(path) + " " + reason);
        return false;
    }
    return true;
}

void PreviewArchive(Preview& preview) {
    preview.Heading("Backup:");
    const WString dataDirectory = ToolDataDirectory();
    const WString root = BackupRootDirectory();
    const bool trusted = PreviewTrust(preview, dataDirectory) && PreviewTrust(preview, root);
    osdep::AbsTime now = osdep::Now();
    const WString name =
        osdep::AbsTimeToString(now, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0);
    preview.Line("   Archive: " + Show(osdep::CombinePath(root, name + WString(L".zip"))));
    if (!OnPath("zip")) {
        preview.Problem("The backup would fail: the zip program is not installed");
    }
    if (!trusted) {
        return;
    }
    // The archives retention would remove once this run's archive has joined them.
    std::vector<Archive> pruned;
    try {
        pruned =
            ArchivesPruned(ArchivesOf(osdep::ToNativeName(root)), NativeBytes(name) + ".zip", {});
    } catch (const osdep::OSException& error) {
        if (error.osError() != ENOENT) {
            preview.Problem(
                "The old archives cannot be listed: " +
                std::string(osdep::ErrorText(error.osError()).Data()) +
                (!osdep::EffectiveUserIsRoot() ? " (a real run has superuser rights)" : ""));
        }
        return;
    }
    if (pruned.empty()) {
        preview.Line("   Retention would remove no archive");
        return;
    }
    preview.Line("   Retention would remove:");
    for (const Archive& archive : pruned) {
        preview.Line("      " + Show(root) + "/" + ShowBytes(archive.name));
    }
}

} // namespace

std::int32_t ShowDryRun() {
    Print("   Dry run: nothing is stopped, copied, written or scheduled.\n");
    if (!osdep::EffectiveUserIsRoot()) {
        Print("   Not run as the superuser: what cannot be read without superuser rights is "
              "named.\n");
    }
    Preview preview;
    PreviewServices(preview);
    preview.Heading("Store directories it would back up:");
    WString store = StoreDirectory();
    if (osdep::IsSymbolicLink(store)) {
        preview.Problem(Show(store) +
                        ": a symbolic link, nothing of it would be copied or removed");
    } else {
        for (const wchar_t* name : {L"Data", L"DataDictionaries"}) {
            PreviewStoreDirectory(preview, osdep::CombinePath(store, WString(name)));
        }
    }
    PreviewConfiguredFiles(preview);
    PreviewArchive(preview);
    preview.Heading("Scheduled for the next boot:");
    if (preview.scheduled.empty()) {
        preview.Line("   nothing would be removed");
    }
    for (const std::string& path : preview.scheduled) {
        preview.Line("   remove " + path);
    }
    if (!preview.services.empty()) {
        std::string before = "   before";
        for (const std::string& service : preview.services) {
            before += " " + service;
        }
        preview.Line(before);
    }
    if (osdep::EntryExists(BootUnitPath().Data()) || osdep::EntryExists(BootScriptPath().Data())) {
        preview.Line(
            "   A reset scheduled by an earlier run is pending; a real run would replace it.");
    }
    PrintRestoreLeftovers();
    Print("\n");
    if (!preview.Problems().empty()) {
        Print("   A real run would not do everything: see the lines above.\n");
        return kExitStepFailed;
    }
    Print("   A real run would do all of the above.\n");
    return kExitSuccess;
}
