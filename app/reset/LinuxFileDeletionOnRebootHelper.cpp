#include "app/reset/LinuxFileDeletionOnRebootHelper.h"

#include "app/DisplayText.h"
#include "app/Locations.h"
#include "app/Systemctl.h"
#include "app/reset/Core.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FileStatus.h"
#include "qx/dsc/osdep/Interruption.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RegularFile.h"
#include "qx/dsc/osdep/StagedFile.h"
#include "qx/dsc/osdep/TrustedDirectory.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::FilePortion;
using qx::dsc::osdep::InterruptingSignal;
using qx::dsc::osdep::ReadRegularFile;
using qx::dsc::osdep::RegularFileRead;
namespace osdep = qx::dsc::osdep;

namespace {

// The script is root's alone: only root reads, writes or runs it.
constexpr std::uint32_t kScriptMode = 0700;
constexpr std::uint32_t kUnitMode = 0644;

// The pieces of the script, in the order they appear; the reader below expects exactly these.
constexpr std::string_view kShebang = "#!/bin/bash\n";
constexpr std::string_view kLogIs = "log=";
// The outcome goes to the history log, line by line: only ever into a regular file, never through
// a link. The exit status says whether everything scheduled was done, so that a cleanup that
// refused or left something alone shows as failed in the journal.
constexpr std::string_view kPreamble =
    "\nnote() { if [[ ! -L $log && ( ! -e $log || -f $log ) ]]; then printf '%s\\n' \"$1\" "
    ">>\"$log\"; fi; }\nremoved=0\nstatus=0\n";
// The removal is done by bash builtins and one rm for many paths: each folder is entered only
// while it resolves as it did at the run, and held open; its entries are removed through that
// descriptor, so that no link put in place of a folder above them later can redirect the rm. The
// history log names every path in the script's order: r removed, g gone with its folder, a left
// alone.
constexpr std::string_view kRemovalFunctions =
    "what=()\ntodo=()\nshown=()\nfds=()\n"
    "flush() {\n"
    "    local i gone=()\n"
    "    for i in \"${!what[@]}\"; do [[ ${what[i]} != r ]] || gone+=(\"${todo[i]}\"); done\n"
    "    if (( ${#gone[@]} )); then rm -rf -- \"${gone[@]}\"; fi\n"
    "    for i in \"${!what[@]}\"; do\n"
    "        if [[ ${what[i]} == a ]]; then status=1; note \"Boot-time cleanup left alone, it "
    "changed since the reset: ${shown[i]}\"\n"
    "        elif [[ ${what[i]} == r && ( -e ${todo[i]} || -L ${todo[i]} ) ]]; then status=1; "
    "note \"Boot-time cleanup could not remove: ${shown[i]}\"\n"
    "        else removed=$((removed + 1)); note \"Boot-time cleanup removed: ${shown[i]}\"; fi\n"
    "    done\n"
    "    for i in \"${fds[@]}\"; do exec {i}<&-; done\n"
    "    what=() todo=() shown=() fds=()\n"
    "}\n"
    "at() {\n"
    "    (( ${#fds[@]} < 256 )) || flush\n"
    "    cd -P -- \"$1\" 2>/dev/null && [[ $PWD == \"$2\" ]] && exec {d}<. && fds+=(\"$d\")\n"
    "}\n"
    "take() {\n"
    "    shown+=(\"$4\")\n"
    "    if [[ -n $2 && $2 != . && $2 != .. && ( $1 == L && -L $2 || $1 == N && ! -L $2 ) ]]; "
    "then what+=(r); todo+=(\"/proc/self/fd/$d/$2\")\n"
    "    else what+=(a); todo+=(\"\"); echo \"reset-qx-config: left alone, it changed since the "
    "reset: $3\" >&2; fi\n"
    "}\n"
    "lost() {\n"
    "    shown+=(\"$3\") todo+=(\"\")\n"
    "    if [[ ! -e $1 && ! -L $1 ]]; then what+=(g)\n"
    "    else what+=(a); echo \"reset-qx-config: left alone, it changed since the reset: $2\" >&2; "
    "fi\n"
    "}\n";
constexpr std::string_view kIf = "if ";
constexpr std::string_view kArchiveIsFile = "[[ -f ";
constexpr std::string_view kDirectoryIsDirectory = "[[ -d ";
constexpr std::string_view kAndNotLink = " && ! -L ";
constexpr std::string_view kAndSizeOf = " && \"$(stat -c %s -- ";
constexpr std::string_view kIsSize = ")\" == ";
constexpr std::string_view kEndTest = " ]]";
constexpr std::string_view kNoBackup = "false";
constexpr std::string_view kThen = "; then\n";
constexpr std::string_view kFolderIf = "    if at ";
constexpr std::string_view kFolderThen = "; then\n";
constexpr std::string_view kTake = "        take ";
constexpr std::string_view kTakeLink = "L ";
constexpr std::string_view kTakeNotLink = "N ";
constexpr std::string_view kFolderElse = "    else\n";
constexpr std::string_view kLost = "        lost ";
constexpr std::string_view kFolderEnd = "    fi\n";
constexpr std::string_view kFlush = "    flush\n";
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kFinished = "note \"Boot-time cleanup finished: $removed removed.\"\n";
constexpr std::string_view kElseBackupGone = "else\n    echo ";
constexpr std::string_view kRefusedNote = " >&2\n    note ";
constexpr std::string_view kRefusedEnd = "\n    status=1\nfi\n";
constexpr std::string_view kExit = "exit $status\n";
// Messages on standard error (the journal at boot); they need no quoting.
constexpr char kBackupGone[] = "reset-qx-config: the backup ";
constexpr char kNothingRemoved[] = " is gone or changed; nothing is removed";
// The history log's lines; paths as the log shows them.
constexpr char kLogRefused[] = "Boot-time cleanup refused: ";
constexpr char kLogNothingRemoved[] = "; nothing was removed.";
// The unit's lines that the reader looks for.
constexpr std::string_view kUnitHeader = "[Unit]";
constexpr std::string_view kBefore = "Before=";
constexpr std::string_view kExecStart = "ExecStart=/bin/bash ";
// A script or unit of this size is not one this program wrote.
constexpr std::uint64_t kLargestReadBack = 64u << 20;

// The lines that end every script, up to the script's own path: it disables and removes the unit,
// then itself.
std::string ClosingLines() {
    return std::string("systemctl disable ") + kBootUnitName + "\nrm -f " + kBootUnitDirectory +
           kBootUnitName + "\nrm -f ";
}

void Append(NString& text, std::string_view piece) {
    text.Append(piece.data(), static_cast<std::uint32_t>(piece.size()));
}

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
    std::string resolved;
    if (osdep::ResolvePath(directory.Data(), resolved) != 0) {
        return directory;
    }
    return NString(resolved.c_str());
}

// Reads a script back piece by piece, undoing Quoted exactly.
class ScriptReader {
public:
    explicit ScriptReader(std::string_view text) : whole_(text), rest_(text) {}

    // Takes `piece` when the text goes on with it.
    bool Take(std::string_view piece) {
        if (rest_.substr(0, piece.size()) != piece) {
            return false;
        }
        rest_.remove_prefix(piece.size());
        return true;
    }

    // A word Quoted wrote: a backslash before each of the four characters bash expands between
    // double quotes, and before nothing else; any other byte (a line end included) stands for
    // itself.
    std::optional<std::string> TakeQuoted() {
        if (!Take("\"")) {
            return std::nullopt;
        }
        std::string bytes;
        while (!rest_.empty()) {
            char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') {
                return bytes;
            }
            if (c == '\\') {
                if (rest_.empty() || !IsEscaped(rest_.front())) {
                    return std::nullopt;
                }
                c = rest_.front();
                rest_.remove_prefix(1);
            } else if (IsEscaped(c) || c == '\0') {
                return std::nullopt;
            }
            bytes.push_back(c);
        }
        return std::nullopt;
    }

    // A size as std::to_string wrote it.
    std::optional<std::uint64_t> TakeNumber() {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
        const std::size_t length = static_cast<std::size_t>(end - rest_.data());
        if (error != std::errc() || length == 0 || (rest_[0] == '0' && length > 1)) {
            return std::nullopt;
        }
        rest_.remove_prefix(length);
        return value;
    }

    // The rest of the line, its line end taken.
    std::optional<std::string_view> TakeLine() {
        const std::size_t end = rest_.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        return line;
    }

    bool AtEnd() const noexcept { return rest_.empty(); }

    // Why the text is not a script Finish writes, with the line reading stopped on.
    std::string Problem() const {
        const std::string_view read = whole_.substr(0, whole_.size() - rest_.size());
        const auto line = 1 + std::count(read.begin(), read.end(), '\n');
        return "is not a script this program writes (line " + std::to_string(line) + ")";
    }

private:
    static bool IsEscaped(char c) { return c == '"' || c == '$' || c == '`' || c == '\\'; }

    std::string_view whole_;
    std::string_view rest_;
};

std::string_view ParentText(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                         : path.substr(0, slash);
}

NString LastComponent(const NString& path) {
    const std::uint32_t slash = path.ReverseFind('/');
    return slash == NString::npos ? path : path.SubString(slash + 1);
}

// The path of the entry `name` of the folder `parent` (both bytes, the folder absolute).
std::string JoinedPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

NString ToNString(std::string_view bytes) {
    return NString(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

using Pending = LinuxFileDeletionOnRebootHelper::Pending;

// Why the cleanup removes nothing when its backup test fails, as the history log says it.
std::string RefusalReason(LinuxFileDeletionOnRebootHelper::BackupKind kind, const NString& backup) {
    if (kind == LinuxFileDeletionOnRebootHelper::BackupKind::None) {
        return "its run made no backup";
    }
    return "the backup " + Shown(backup) + " is gone or changed";
}

// Fills the backup and the removals of `pending` from a script's text as ScriptText writes it for
// `scriptPath`; empty, or why the text is not such a script.
std::string ParseScript(std::string_view text, const NString& scriptPath, Pending& pending) {
    using BackupKind = LinuxFileDeletionOnRebootHelper::BackupKind;
    using PathKind = LinuxFileDeletionOnRebootHelper::PathKind;
    ScriptReader reader(text);
    if (!reader.Take(kShebang) || !reader.Take(kLogIs)) {
        return reader.Problem();
    }
    const std::optional<std::string> log = reader.TakeQuoted();
    if (!log || log->empty() || log->front() != '/' || !reader.Take(kPreamble)) {
        return reader.Problem();
    }
    if (reader.Take(kRemovalFunctions)) {
        if (!reader.Take(kIf)) {
            return reader.Problem();
        }
        std::optional<std::string> backup;
        if (reader.Take(kArchiveIsFile)) {
            // Every test names the same archive: one that checks another file is not ours.
            backup = reader.TakeQuoted();
            if (!backup || !reader.Take(kAndNotLink) || reader.TakeQuoted() != backup ||
                !reader.Take(kAndSizeOf) || reader.TakeQuoted() != backup ||
                !reader.Take(kIsSize)) {
                return reader.Problem();
            }
            const std::optional<std::uint64_t> size = reader.TakeNumber();
            if (!size || !reader.Take(kEndTest)) {
                return reader.Problem();
            }
            pending.backupKind = BackupKind::Archive;
            pending.backupSize = *size;
        } else if (reader.Take(kDirectoryIsDirectory)) {
            backup = reader.TakeQuoted();
            if (!backup || !reader.Take(kAndNotLink) || reader.TakeQuoted() != backup ||
                !reader.Take(kEndTest)) {
                return reader.Problem();
            }
            pending.backupKind = BackupKind::Directory;
        } else if (reader.Take(kNoBackup)) {
            pending.backupKind = BackupKind::None;
        } else {
            return reader.Problem();
        }
        if (!reader.Take(kThen)) {
            return reader.Problem();
        }
        // One group per folder: its entries are taken while the folder resolves as it did, and
        // each is named again for the case that it does not.
        while (reader.Take(kFolderIf)) {
            const std::optional<std::string> parent = reader.TakeQuoted();
            if (!parent || parent->empty() || parent->front() != '/' || !reader.Take(" ")) {
                return reader.Problem();
            }
            const std::optional<std::string> resolved = reader.TakeQuoted();
            if (!resolved || !reader.Take(kFolderThen)) {
                return reader.Problem();
            }
            std::vector<std::pair<std::string, std::string>> taken;
            while (reader.Take(kTake)) {
                LinuxFileDeletionOnRebootHelper::Removal removal;
                if (reader.Take(kTakeLink)) {
                    removal.kind = PathKind::Link;
                } else if (reader.Take(kTakeNotLink)) {
                    removal.kind = PathKind::NotLink;
                } else {
                    return reader.Problem();
                }
                const std::optional<std::string> name = reader.TakeQuoted();
                if (!name || !reader.Take(" ")) {
                    return reader.Problem();
                }
                const std::optional<std::string> path = reader.TakeQuoted();
                if (!path || *path != JoinedPath(*parent, *name) || ParentText(*path) != *parent ||
                    !reader.Take(" ") || reader.TakeQuoted() != Shown(*path) ||
                    !reader.Take("\n")) {
                    return reader.Problem();
                }
                removal.path = ToNString(*path);
                removal.resolvedParent = ToNString(*resolved);
                pending.removals.push_back(std::move(removal));
                taken.emplace_back(*path, Shown(*path));
            }
            if (taken.empty() || !reader.Take(kFolderElse)) {
                return reader.Problem();
            }
            for (const auto& [path, shown] : taken) {
                if (!reader.Take(kLost) || reader.TakeQuoted() != *parent || !reader.Take(" ") ||
                    reader.TakeQuoted() != path || !reader.Take(" ") ||
                    reader.TakeQuoted() != shown || !reader.Take("\n")) {
                    return reader.Problem();
                }
            }
            if (!reader.Take(kFolderEnd)) {
                return reader.Problem();
            }
        }
        if (!reader.Take(kFlush)) {
            return reader.Problem();
        }
        if (!reader.Take(kIndent) || !reader.Take(kFinished) || !reader.Take(kElseBackupGone)) {
            return reader.Problem();
        }
        const std::optional<std::string> message = reader.TakeQuoted();
        const std::string_view start(kBackupGone);
        const std::string_view end(kNothingRemoved);
        if (!message || message->size() < start.size() + end.size() ||
            !message->starts_with(start) || !message->ends_with(end) ||
            (backup && message->substr(start.size(), message->size() - start.size() - end.size()) !=
                           *backup)) {
            return reader.Problem();
        }
        pending.backupPath = ToNString(std::string_view(*message).substr(
            start.size(), message->size() - start.size() - end.size()));
        if (!reader.Take(kRefusedNote) ||
            reader.TakeQuoted() != std::string(kLogRefused) +
                                       RefusalReason(pending.backupKind, pending.backupPath) +
                                       kLogNothingRemoved ||
            !reader.Take(kRefusedEnd)) {
            return reader.Problem();
        }
    } else if (!reader.Take(kFinished)) {
        return reader.Problem();
    }
    // The script removes itself by the path it was installed at, and nothing else.
    if (!reader.Take(ClosingLines()) ||
        !reader.Take(std::string(scriptPath.Data(), scriptPath.Size()) + "\n") ||
        !reader.Take(kExit) || !reader.AtEnd()) {
        return reader.Problem();
    }
    return std::string();
}

// Fills the services of `pending` and `script`, the script the unit runs with bash, from a unit's
// text as UnitText writes it (for any script); empty, or why it is not such a unit.
std::string ParseUnit(std::string_view text, Pending& pending, NString& script) {
    bool first = true;
    bool runsScript = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (first && line != kUnitHeader) {
            return "is not a unit this program writes (line 1)";
        }
        first = false;
        if (line.starts_with(kBefore)) {
            std::string_view names = line.substr(kBefore.size());
            while (!names.empty()) {
                const std::size_t blank = names.find(' ');
                if (blank != 0) {
                    pending.services.push_back(ToNString(names.substr(0, blank)));
                }
                names.remove_prefix(blank == std::string_view::npos ? names.size() : blank + 1);
            }
        } else if (line.starts_with("Exec")) {
            const std::string_view path = line.substr(kExecStart.size());
            // One command, bash on a script named as a unit can name it: anything else (another
            // command before or after it included) runs what cannot be told.
            if (runsScript || !line.starts_with(kExecStart) || !IsPlainUnitPath(ToNString(path))) {
                return "runs what this program's unit does not: " + std::string(line);
            }
            script = ToNString(path);
            runsScript = true;
        }
    }
    if (!runsScript) {
        return first ? "is empty" : "runs no script";
    }
    return std::string();
}

} // namespace

LinuxFileDeletionOnRebootHelper::LinuxFileDeletionOnRebootHelper() = default;

LinuxFileDeletionOnRebootHelper::~LinuxFileDeletionOnRebootHelper() = default;

void LinuxFileDeletionOnRebootHelper::AddPath(const NString& path) {
    if (path.IsEmpty() || *path.Data() != '/') {
        QX_THROW(qx::dsc::exception::InvalidArgument);
    }
    const NString trimmed = WithoutTrailingSlashes(path);
    // What cannot be looked at now is taken for a plain entry: the boot-time checks still decide.
    osdep::EntryStatus info;
    const bool seen = osdep::StatusOf(std::string(trimmed.Data(), trimmed.Size()),
                                      osdep::LinkRule::NoFollow, info) == 0;
    AddPath(trimmed, seen ? info.kind : osdep::EntryKind::Other);
}

void LinuxFileDeletionOnRebootHelper::AddPath(const NString& path, osdep::EntryKind kind) {
    if (path.IsEmpty() || *path.Data() != '/') {
        QX_THROW(qx::dsc::exception::InvalidArgument);
    }
    Removal removal;
    // With a trailing "/" bash's rm would follow a link at the path's end.
    removal.path = WithoutTrailingSlashes(path);
    removal.resolvedParent = Resolved(ParentOf(removal.path));
    removal.kind = kind == osdep::EntryKind::SymbolicLink ? PathKind::Link : PathKind::NotLink;
    removal.directory = kind == osdep::EntryKind::Directory;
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

NString LinuxFileDeletionOnRebootHelper::ScriptText(const NString& scriptPath,
                                                    const NString& historyLog) const {
    NString text;
    Append(text, kShebang);
    Append(text, kLogIs);
    text.Append(Quoted(historyLog));
    Append(text, kPreamble);
    if (!removals.empty()) {
        Append(text, kRemovalFunctions);
        // Nothing goes whose backup is gone: the archive must still be there as this run left it.
        const NString backup = Quoted(backupPath);
        Append(text, kIf);
        switch (backupKind) {
        case BackupKind::Archive:
            Append(text, kArchiveIsFile);
            text.Append(backup);
            Append(text, kAndNotLink);
            text.Append(backup);
            Append(text, kAndSizeOf);
            text.Append(backup);
            Append(text, kIsSize);
            text.Append(std::to_string(backupSize).c_str());
            Append(text, kEndTest);
            break;
        case BackupKind::Directory:
            Append(text, kDirectoryIsDirectory);
            text.Append(backup);
            Append(text, kAndNotLink);
            text.Append(backup);
            Append(text, kEndTest);
            break;
        case BackupKind::None:
            Append(text, kNoBackup);
            break;
        }
        Append(text, kThen);
        // Removed only while it is what it was (a link or not) and its folder still resolves as it
        // did at the run: rm never goes through a link. Neighbours share their folder's group.
        for (std::size_t first = 0; first < removals.size();) {
            const NString parent = ParentOf(removals[first].path);
            std::size_t end = first + 1;
            while (end < removals.size() &&
                   ParentOf(removals[end].path).CompareExact(parent) == 0 &&
                   removals[end].resolvedParent.CompareExact(removals[first].resolvedParent) == 0) {
                ++end;
            }
            const NString quotedParent = Quoted(parent);
            Append(text, kFolderIf);
            text.Append(quotedParent);
            text.Append(" ");
            text.Append(Quoted(removals[first].resolvedParent));
            Append(text, kFolderThen);
            for (std::size_t i = first; i < end; ++i) {
                const Removal& removal = removals[i];
                Append(text, kTake);
                Append(text, removal.kind == PathKind::Link ? kTakeLink : kTakeNotLink);
                text.Append(Quoted(LastComponent(removal.path)));
                text.Append(" ");
                text.Append(Quoted(removal.path));
                text.Append(" ");
                text.Append(Quoted(ToNString(Shown(removal.path))));
                text.Append("\n");
            }
            Append(text, kFolderElse);
            for (std::size_t i = first; i < end; ++i) {
                Append(text, kLost);
                text.Append(quotedParent);
                text.Append(" ");
                text.Append(Quoted(removals[i].path));
                text.Append(" ");
                text.Append(Quoted(ToNString(Shown(removals[i].path))));
                text.Append("\n");
            }
            Append(text, kFolderEnd);
            first = end;
        }
        Append(text, kFlush);
        Append(text, kIndent);
        Append(text, kFinished);
        Append(text, kElseBackupGone);
        text.Append(Quoted(NString(kBackupGone) + backupPath + NString(kNothingRemoved)));
        Append(text, kRefusedNote);
        text.Append(Quoted(ToNString(std::string(kLogRefused) +
                                     RefusalReason(backupKind, backupPath) + kLogNothingRemoved)));
        Append(text, kRefusedEnd);
    } else {
        Append(text, kFinished);
    }
    Append(text, ClosingLines());
    text.Append(scriptPath);
    text.Append("\n");
    Append(text, kExit);
    return text;
}

NString LinuxFileDeletionOnRebootHelper::UnitText(const NString& scriptPath) const {
    NString unit(
        "[Unit]\nDescription = Run script on Reboot\nDocumentation=man:resetqxconfig(8)\n");
    if (!services.empty()) {
        unit.Append("Before=");
        for (const NString& service : services) {
            unit.Append(service);
            unit.Append(" ");
        }
        unit.Append("\n");
    }
    // The file systems of the script, the backup and every scheduled path are mounted first: the
    // folders they are in, a directory itself (a mount may sit on it). A folder whose descendant is
    // named is required with it, so each distinct folder is named once, the deepest ones only.
    std::vector<NString> mounts{ParentOf(scriptPath)};
    if (backupKind != BackupKind::None) {
        mounts.push_back(
            PlainAncestor(backupKind == BackupKind::Directory ? backupPath : ParentOf(backupPath)));
    }
    for (const Removal& removal : removals) {
        mounts.push_back(PlainAncestor(removal.directory ? removal.path : ParentOf(removal.path)));
    }
    std::vector<std::string> sorted;
    for (const NString& mount : mounts) {
        sorted.emplace_back(mount.Data(), mount.Size());
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Whether a named path lies below `folder`: those sort from `folder` + "/" on.
    auto covered = [&](const std::string& folder) {
        const std::string below = folder == "/" ? folder : folder + "/";
        const auto next = std::lower_bound(sorted.begin(), sorted.end(), below);
        return next != sorted.end() && next->starts_with(below) && *next != folder;
    };
    std::vector<NString> named;
    std::vector<bool> done(sorted.size(), false);
    for (const NString& mount : mounts) {
        const std::string path(mount.Data(), mount.Size());
        const auto at = static_cast<std::size_t>(
            std::lower_bound(sorted.begin(), sorted.end(), path) - sorted.begin());
        if (done[at] || covered(path)) {
            continue;
        }
        done[at] = true;
        named.push_back(mount);
    }
    unit.Append("RequiresMountsFor=");
    for (std::size_t i = 0; i < named.size(); ++i) {
        unit.Append(i == 0 ? "" : " ");
        unit.Append(named[i]);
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
            // The unit file goes next whatever systemctl said: a removed unit runs at no boot.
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
            osdep::StagedFile script(wideScriptPath,
                                     ScriptText(scriptPath, osdep::ToNativeName(HistoryLogPath())),
                                     kScriptMode);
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

std::optional<LinuxFileDeletionOnRebootHelper::Pending>
LinuxFileDeletionOnRebootHelper::ReadPending(const NString& scriptPath, const NString& unitPath,
                                             const NString& olderScriptPath,
                                             EnablementQuery query) {
    using Outcome = RegularFileRead::Outcome;
    using FileState = Pending::FileState;
    auto state = [](Outcome outcome) {
        return outcome == Outcome::Absent ? FileState::Absent
               : outcome == Outcome::Read ? FileState::Read
                                          : FileState::Unreadable;
    };
    auto isRootsFile = [](const RegularFileRead& read) {
        return read.outcome != Outcome::Absent && read.info.kind == osdep::EntryKind::RegularFile &&
               read.info.uid == 0;
    };
    Pending pending;
    const RegularFileRead unit = ReadRegularFile(unitPath, kLargestReadBack, FilePortion::Whole);
    if (unit.outcome != Outcome::Absent) {
        pending.unitSeconds = unit.info.mtimeSeconds;
        pending.unitNanoseconds = unit.info.mtimeNanoseconds;
    }
    pending.unit = state(unit.outcome);
    pending.unitProblem = unit.problem;
    pending.scriptPath = scriptPath;
    if (unit.outcome == Outcome::Read) {
        NString runs;
        if (const std::string problem = ParseUnit(unit.text, pending, runs); !problem.empty()) {
            pending.unit = FileState::Unrecognised;
            pending.unitProblem = NString(problem.c_str());
            pending.services.clear();
        } else if (runs.CompareExact(scriptPath) != 0) {
            pending.scriptPath = runs;
            pending.scriptPlace = runs.CompareExact(olderScriptPath) == 0
                                      ? Pending::ScriptPlace::OlderForm
                                      : Pending::ScriptPlace::Elsewhere;
        }
    }
    const RegularFileRead script =
        ReadRegularFile(pending.scriptPath, kLargestReadBack, FilePortion::Whole);
    pending.script = state(script.outcome);
    pending.scriptProblem = script.problem;
    pending.scriptIsRootsFile = isRootsFile(script);
    if (script.outcome == Outcome::Read) {
        if (const std::string problem = ParseScript(script.text, pending.scriptPath, pending);
            !problem.empty()) {
            pending.script = FileState::Unrecognised;
            pending.scriptProblem = NString(problem.c_str());
            pending.removals.clear();
            pending.backupKind = BackupKind::None;
            pending.backupPath = NString();
            pending.backupSize = 0;
        }
    }
    try {
        // A script that others could replace runs as root at the next boot.
        pending.scriptFolderProblem = osdep::UntrustedDirectoryReason(
            osdep::FromNativeName(ParentOf(pending.scriptPath).Data()), 0);
    } catch (const qx::dsc::exception::Exception&) {
        pending.scriptFolderProblem = NString("cannot be checked");
    }
    if (pending.scriptPlace != Pending::ScriptPlace::Ours &&
        ReadRegularFile(scriptPath, 0, FilePortion::Tail).outcome != Outcome::Absent) {
        pending.leftovers.push_back(scriptPath);
    }
    if (!olderScriptPath.IsEmpty() && pending.scriptPlace != Pending::ScriptPlace::OlderForm &&
        isRootsFile(ReadRegularFile(olderScriptPath, 0, FilePortion::Tail))) {
        pending.leftovers.push_back(olderScriptPath);
    }
    if (pending.unit == FileState::Absent && pending.script == FileState::Absent &&
        pending.leftovers.empty()) {
        return std::nullopt;
    }
    if (query == EnablementQuery::AskSystemctl) {
        pending.enablement =
            pending.unit != FileState::Absent &&
                    RunSystemctl({WString(L"is-enabled"), WString(L"-q"),
                                  osdep::FromNativeName(LastComponent(unitPath).Data())}) == 0
                ? Pending::Enablement::Enabled
                : Pending::Enablement::Disabled;
    }
    return pending;
}
