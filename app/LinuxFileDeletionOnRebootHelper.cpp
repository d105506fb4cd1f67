#include "app/LinuxFileDeletionOnRebootHelper.h"

#include "app/Core.h"
#include "app/Interruption.h"
#include "app/Locations.h"
#include "app/Systemctl.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/StagedFile.h"
#include "qx/dsc/osdep/TrustedDirectory.h"
#include "qx/dsc/osdep/path.h"

#include <climits>
#include <cstdlib>
#include <string>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

// The script is root's alone: only root reads, writes or runs it.
constexpr std::uint32_t kScriptMode = 0700;
constexpr std::uint32_t kUnitMode = 0644;

// The bash text that stands for `path` between double quotes.
NString QuoteForScript(const NString& path) {
    NString quoted;
    for (const char* c = path.Data(); c != path.End(); ++c) {
        // Inside double quotes bash still expands these four; a backslash makes each literal.
        if (*c == '"' || *c == '$' || *c == '`' || *c == '\\') {
            quoted.Append(1, '\\');
        }
        quoted.Append(1, *c);
    }
    return quoted;
}

// `text` between double quotes, quoted for bash.
NString Quoted(const NString& text) {
    NString quoted("\"");
    quoted.Append(QuoteForScript(text));
    quoted.Append("\"");
    return quoted;
}

// Whether a unit file can name `path` as it stands: no blank, quote, escape or specifier.
bool IsPlainUnitPath(const NString& path) {
    if (path.IsEmpty() || *path.Data() != '/') {
        return false;
    }
    for (const char* c = path.Data(); c != path.End(); ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' ||
                           byte == '_' || byte == '-' || byte == '+' || byte == '@' ||
                           byte == ':' || byte == ',' || byte == '=';
        if (!plain) {
            return false;
        }
    }
    return true;
}

// The directory part of an absolute path without trailing slashes; "/" for a top-level entry.
NString ParentOf(const NString& path) {
    const std::uint32_t slash = path.ReverseFind('/');
    return slash == 0 || slash == NString::npos ? NString("/") : path.SubString(0, slash);
}

// The nearest ancestor of `path` (itself included) that a unit file can name: mounts are
// directories, so the mount that holds it is still required.
NString PlainAncestor(NString path) {
    while (!IsPlainUnitPath(path)) {
        path = ParentOf(path);
    }
    return path;
}

NString WithoutTrailingSlashes(const NString& path) {
    std::uint32_t size = path.Size();
    while (size > 1 && *path.At(size - 1) == '/') {
        --size;
    }
    return path.SubString(0, size);
}

// The directory as the system resolves it now (links and "." ".." followed); the directory itself
// when it cannot be resolved.
NString Resolved(const NString& directory) {
    char buffer[PATH_MAX];
    if (::realpath(directory.Data(), buffer) == nullptr) {
        return directory;
    }
    return NString(buffer);
}

} // namespace

LinuxFileDeletionOnRebootHelper::LinuxFileDeletionOnRebootHelper() = default;

LinuxFileDeletionOnRebootHelper::~LinuxFileDeletionOnRebootHelper() = default;

void LinuxFileDeletionOnRebootHelper::AddPath(const NString& path) {
    if (path.IsEmpty() || *path.Data() != '/') {
        QX_THROW(qx::dsc::exception::InvalidArgument);
    }
    Removal removal;
    // With a trailing "/" bash's rm would follow a link at the path's end.
    removal.path = WithoutTrailingSlashes(path);
    removal.resolvedParent = Resolved(ParentOf(removal.path));
    removal.isLink =
        osdep::IsSymbolicLink(osdep::FromNativeName(removal.path.Data(), removal.path.Size()));
    removals.push_back(std::move(removal));
}

std::vector<NString> LinuxFileDeletionOnRebootHelper::ScheduledPaths() const {
    std::vector<NString> paths;
    paths.reserve(removals.size());
    for (const Removal& removal : removals) {
        paths.push_back(removal.path);
    }
    return paths;
}

void LinuxFileDeletionOnRebootHelper::AddService(const NString& name) {
    services.push_back(name);
}

void LinuxFileDeletionOnRebootHelper::RequireBackup(const NString& path, BackupKind kind,
                                                    std::uint64_t size) {
    backupPath = WithoutTrailingSlashes(path);
    backupKind = kind;
    backupSize = size;
}

NString LinuxFileDeletionOnRebootHelper::ScriptText(const NString& scriptPath) const {
    NString text("#!/bin/bash\n");
    if (!removals.empty()) {
        // Nothing goes whose backup is gone: the archive must still be there as this run left it.
        const NString backup = Quoted(backupPath);
        text.Append("if ");
        switch (backupKind) {
        case BackupKind::Archive:
            text.Append("[[ -f " + backup + " && ! -L " + backup + " && \"$(stat -c %s -- " +
                        backup + ")\" == " + NString(std::to_string(backupSize).c_str()) + " ]]");
            break;
        case BackupKind::Directory:
            text.Append("[[ -d " + backup + " && ! -L " + backup + " ]]");
            break;
        case BackupKind::None:
            text.Append("false");
            break;
        }
        text.Append("; then\n");
        for (const Removal& removal : removals) {
            // Removed only while it is what it was (a link or not) and no directory above it
            // became a link since the run: rm never goes through a link.
            const NString path = Quoted(removal.path);
            text.Append("    if [[ ");
            text.Append(removal.isLink ? "-L " : "! -L ");
            text.Append(path + " && \"$(realpath -m -- " + Quoted(ParentOf(removal.path)) +
                        ")\" == " + Quoted(removal.resolvedParent) + " ]]; then rm -rf -- " + path +
                        "; else echo \"reset-qx-config: left alone, it changed since the "
                        "reset: " +
                        QuoteForScript(removal.path) + "\" >&2; fi\n");
        }
        text.Append("else\n    echo \"reset-qx-config: the backup " + QuoteForScript(backupPath) +
                    " is gone or changed; nothing is removed\" >&2\nfi\n");
    }
    text.Append("systemctl disable ");
    text.Append(kBootUnitName);
    text.Append("\nrm -f ");
    text.Append(kBootUnitDirectory);
    text.Append(kBootUnitName);
    text.Append("\nrm -f ");
    text.Append(scriptPath);
    text.Append("\n");
    return text;
}

NString LinuxFileDeletionOnRebootHelper::UnitText(const NString& scriptPath) const {
    NString unit("[Unit]\nDescription = Run script on Reboot\n");
    if (!services.empty()) {
        unit.Append("Before=");
        for (const NString& service : services) {
            unit.Append(service);
            unit.Append(" ");
        }
        unit.Append("\n");
    }
    // The file systems of the script, the backup and every scheduled path are mounted first.
    std::vector<NString> mounts{scriptPath};
    if (backupKind != BackupKind::None) {
        mounts.push_back(PlainAncestor(backupPath));
    }
    for (const Removal& removal : removals) {
        mounts.push_back(PlainAncestor(removal.path));
    }
    unit.Append("RequiresMountsFor=");
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) {
            seen = mounts[j].CompareExact(mounts[i]) == 0;
        }
        if (!seen) {
            unit.Append(i == 0 ? "" : " ");
            unit.Append(mounts[i]);
        }
    }
    unit.Append("\n[Service]\nType=oneshot\nExecStart=/bin/bash ");
    unit.Append(scriptPath);
    unit.Append("\n[Install]\nWantedBy=multi-user.target");
    return unit;
}

void LinuxFileDeletionOnRebootHelper::Uninstall(const NString& scriptPath) {
    const NString unitPath =
        osdep::CombinePath(NString(kBootUnitDirectory), NString(kBootUnitName));
    try {
        if (osdep::PathExists(osdep::FromNativeName(unitPath.Data(), unitPath.Size()))) {
            (void)RunSystemctl({WString(L"disable"), WString(L"-q"), WString(kBootUnitName)});
        }
        osdep::DeleteFile(osdep::FromNativeName(unitPath.Data(), unitPath.Size()), true);
        if (!scriptPath.IsEmpty()) {
            osdep::DeleteFile(osdep::FromNativeName(scriptPath.Data(), scriptPath.Size()), true);
        }
    } catch (const qx::dsc::exception::Exception&) {
    }
}

std::int32_t LinuxFileDeletionOnRebootHelper::Finish(const NString& scriptDirectory) {
    failure = NString();
    replacedPending = false;
    const NString scriptPath = osdep::CombinePath(scriptDirectory, NString(kBootScriptName));
    const NString unitPath =
        osdep::CombinePath(NString(kBootUnitDirectory), NString(kBootUnitName));
    const WString wideScriptPath = osdep::FromNativeName(scriptPath.Data(), scriptPath.Size());
    const WString wideUnitPath = osdep::FromNativeName(unitPath.Data(), unitPath.Size());
    try {
        if (!IsPlainUnitPath(scriptPath)) {
            failure = NString("the script's path cannot be named in a unit: ");
            failure.Append(scriptPath);
        } else {
            WString directory =
                osdep::FromNativeName(scriptDirectory.Data(), scriptDirectory.Size());
            osdep::EnsureTrailingSlash(directory);
            osdep::CreateDirectories(directory, 0755);
            // A script that someone else could change would run as root at boot.
            if (const NString problem = osdep::UntrustedDirectoryReason(directory);
                !problem.IsEmpty()) {
                failure = NString(scriptDirectory);
                failure.Append(" ");
                failure.Append(problem);
            }
        }
        if (failure.IsEmpty()) {
            replacedPending = osdep::PathExists(wideUnitPath) || osdep::PathExists(wideScriptPath);
            osdep::StagedFile script(wideScriptPath, ScriptText(scriptPath), kScriptMode);
            osdep::StagedFile unit(wideUnitPath, UnitText(scriptPath), kUnitMode);
            // Interrupted before anything is in place: an earlier pending reset stays as it was.
            if (InterruptingSignal() != 0) {
                replacedPending = false;
                failure = NString("the run was interrupted");
                return StatusFailure;
            }
            script.Commit();
            unit.Commit();
            const std::int32_t exitCode =
                RunSystemctl({WString(L"enable"), WString(L"-q"), WString(kBootUnitName)});
            if (exitCode == 0) {
                return 0;
            }
            failure = NString(("systemctl enable exited with " + std::to_string(exitCode)).c_str());
        }
    } catch (const std::exception& exception) {
        failure = NString(exception.what());
    }
    // Complete or absent: whatever of the cleanup stands, this run's or an earlier one's, goes.
    Uninstall(scriptPath);
    replacedPending = false;
    return StatusFailure;
}
