#include "app/PendingReset.h"

#include "app/Console.h"
#include "app/ExitStatus.h"
#include "app/Interruption.h"
#include "app/LinuxFileDeletionOnRebootHelper.h"
#include "app/Locations.h"
#include "app/Manifest.h"
#include "app/RegularFile.h"
#include "app/RestoreLeftovers.h"
#include "app/RunLock.h"
#include "app/Systemctl.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/OwnedFile.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/TrustedDirectory.h"
#include "qx/dsc/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

using Helper = LinuxFileDeletionOnRebootHelper;
using Pending = Helper::Pending;

// How many runs of the history log --status shows.
constexpr std::size_t kRunsShown = 5;
// Without a run's start line in what was read, this many of the last lines are shown instead.
constexpr std::size_t kLinesShown = 15;
// How much of the end of the history log is read for the last runs.
constexpr std::uint64_t kLogTailBytes = 256u << 10;
// The line every run of the history log starts with.
constexpr std::string_view kRunStart = "Kelmant Utility started at: ";
// The lines the boot-time script writes to the history log about its outcome.
constexpr std::string_view kCleanupFinished = "Boot-time cleanup finished: ";
constexpr std::string_view kCleanupRefused = "Boot-time cleanup refused: ";
constexpr std::string_view kCleanupLeftAlone = "Boot-time cleanup left alone, ";
constexpr std::string_view kCleanupNotRemoved = "Boot-time cleanup could not remove: ";
// The command that removes what is left of a cleanup.
constexpr char kCancelHint[] = "\"resetqxconfig --cancel\"";

constexpr char kRed[] = "\033[31m";
constexpr char kPlain[] = "\033[0m";

// Bytes (a path, a name) as the console and the history log show them.
std::string Shown(std::string_view bytes) {
    const NString text = osdep::ToDisplayText(osdep::FromNativeName(bytes.data(), bytes.size()));
    return std::string(text.Data(), text.Size());
}

std::string Shown(const NString& bytes) {
    return Shown(std::string_view(bytes.Data(), bytes.Size()));
}

std::string Shown(const WString& path) {
    const NString text = osdep::ToDisplayText(path);
    return std::string(text.Data(), text.Size());
}

void Print(const std::string& text) {
    ::Print(text.c_str());
}

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::int64_t seconds) {
    ::tzset();
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[64] = {};
    if (::localtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return "an unknown time";
    }
    return text;
}

// "512 B", "1.5 KiB", "3.0 MiB": tenths rounded half up, in the largest unit that keeps the
// number below 1024.
std::string HumanSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    unsigned __int128 divisor = 1024;
    unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + divisor / 2) / divisor;
    while (tenths >= 10240 && unit + 1 < std::size(kUnits)) {
        ++unit;
        divisor *= 1024;
        tenths = (static_cast<unsigned __int128>(bytes) * 10 + divisor / 2) / divisor;
    }
    const auto value = static_cast<std::uint64_t>(tenths);
    return std::to_string(value / 10) + "." + std::to_string(value % 10) + " " + kUnits[unit];
}

// The run's time an archive's name "YYYY_MM_DD_HHMMSS.zip" gives, as "YYYY-MM-DD HH:MM:SS";
// nothing for another name.
std::optional<std::string> TimeOfArchiveName(std::string_view name) {
    constexpr std::string_view kPattern = "dddd_dd_dd_dddddd.zip";
    if (name.size() != kPattern.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : name[i] != kPattern[i]) {
            return std::nullopt;
        }
    }
    return std::string(name.substr(0, 4)) + "-" + std::string(name.substr(5, 2)) + "-" +
           std::string(name.substr(8, 2)) + " " + std::string(name.substr(11, 2)) + ":" +
           std::string(name.substr(13, 2)) + ":" + std::string(name.substr(15, 2));
}

struct ArchiveEntry {
    std::string name;
    std::uint64_t size = 0;
};

// The "*.zip" regular files of the backup root, newest first: names that carry a run's time by
// that time, any other name after them by its bytes.
struct ArchiveListing {
    enum class Outcome { Listed, NoDirectory, Unreadable };
    Outcome outcome = Outcome::Listed;
    std::vector<ArchiveEntry> archives;
    std::string problem;
};

ArchiveListing ListBackupRoot(const NString& root) {
    ArchiveListing listing;
    const int descriptor = osdep::RetryOnEintr(
        [&] { return ::open(root.Data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (descriptor == -1) {
        if (errno == ENOENT) {
            listing.outcome = ArchiveListing::Outcome::NoDirectory;
        } else {
            listing.outcome = ArchiveListing::Outcome::Unreadable;
            const NString problem = ErrorText(errno);
            listing.problem = problem.Data();
        }
        return listing;
    }
    DIR* directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
        const NString problem = ErrorText(errno);
        (void)::close(descriptor);
        listing.outcome = ArchiveListing::Outcome::Unreadable;
        listing.problem = problem.Data();
        return listing;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                listing.outcome = ArchiveListing::Outcome::Unreadable;
                listing.problem = ErrorText(errno).Data();
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name.size() <= 4 || !name.ends_with(".zip")) {
            continue;
        }
        struct stat info {};
        if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            listing.archives.push_back(
                {std::string(name), static_cast<std::uint64_t>(info.st_size)});
        }
    }
    (void)::closedir(directory);
    std::sort(listing.archives.begin(), listing.archives.end(),
              [](const ArchiveEntry& a, const ArchiveEntry& b) {
                  const bool aTimed = TimeOfArchiveName(a.name).has_value();
                  const bool bTimed = TimeOfArchiveName(b.name).has_value();
                  if (aTimed != bTimed) {
                      return aTimed;
                  }
                  return aTimed ? a.name > b.name : a.name < b.name;
              });
    return listing;
}

NString Join(const NString& directory, std::string_view name) {
    NString path = directory;
    path.Append("/");
    path.Append(name.data(), static_cast<std::uint32_t>(name.size()));
    return path;
}

WString Wide(const NString& bytes) {
    return osdep::FromNativeName(bytes.Data(), bytes.Size());
}

// What the manifest of the archive at `path` says: "3 items", "no manifest", or why it cannot be
// read.
std::string ManifestSummary(const NString& path) {
    try {
        const std::optional<Manifest> manifest = ReadArchiveManifest(Wide(path));
        if (!manifest) {
            return "no manifest";
        }
        const std::size_t items = manifest->ItemCount();
        return std::to_string(items) + (items == 1 ? " item" : " items");
    } catch (const ManifestError& error) {
        return std::string("unreadable: damaged manifest (") + error.what() + ")";
    } catch (const osdep::OSException& error) {
        return std::string("unreadable: ") + error.what();
    } catch (const qx::dsc::exception::FileReadFailed&) {
        return "unreadable: damaged archive";
    } catch (const std::exception& error) {
        return std::string("unreadable: ") + error.what();
    }
}

// The archives of the backup root, one line each; false when the root cannot be read.
bool PrintArchives(const NString& root) {
    const ArchiveListing listing = ListBackupRoot(root);
    if (listing.outcome == ArchiveListing::Outcome::Unreadable) {
        Print(std::string(kRed) + "The backup root " + Shown(root) +
              " cannot be read: " + listing.problem + "." + kPlain + "\n");
        return false;
    }
    if (listing.archives.empty()) {
        Print("No archives in " + Shown(root) + ".\n");
        return true;
    }
    Print("Archives in " + Shown(root) + ", newest first:\n");
    for (const ArchiveEntry& archive : listing.archives) {
        const std::optional<std::string> time = TimeOfArchiveName(archive.name);
        Print("   " + Shown(archive.name) + "  " + time.value_or("time unknown") + "  " +
              std::to_string(archive.size) + " bytes (" + HumanSize(archive.size) + ")  " +
              ManifestSummary(Join(root, archive.name)) + "\n");
    }
    return true;
}

NString BackupRoot() {
    return osdep::ToNativeName(BackupRootDirectory());
}

// The end of the history log, line by line, with where each run starts.
struct LogTail {
    RegularFileRead::Outcome outcome = RegularFileRead::Outcome::Absent;
    NString problem;
    bool truncated = false;
    std::vector<std::string> lines;
    std::vector<std::size_t> runStarts;
};

LogTail ReadLogTail() {
    const RegularFileRead log =
        ReadRegularFile(osdep::ToNativeName(HistoryLogPath()), kLogTailBytes, FilePortion::Tail);
    LogTail tail;
    tail.outcome = log.outcome;
    tail.problem = log.problem;
    tail.truncated = log.truncated;
    std::string_view text = log.text;
    if (tail.truncated) {
        // The first line read is the end of a longer one.
        const std::size_t end = text.find('\n');
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A skip note ends no line: a run's start may follow it on the same line.
        if (line.find(kRunStart) != std::string_view::npos) {
            tail.runStarts.push_back(tail.lines.size());
        }
        tail.lines.emplace_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return tail;
}

// What the boot-time cleanup of the last run wrote about its outcome: its final line (finished or
// refused) and the paths it did not remove; nothing when no cleanup ran since the last run.
struct CleanupOutcome {
    enum class Kind { Finished, Refused };
    Kind kind = Kind::Finished;
    std::vector<std::string> lines;
};

std::optional<CleanupOutcome> LastCleanupOutcome(const LogTail& log) {
    if (log.runStarts.empty()) {
        return std::nullopt;
    }
    std::optional<CleanupOutcome> outcome;
    std::vector<std::string> notDone;
    for (std::size_t i = log.runStarts.back() + 1; i < log.lines.size(); ++i) {
        const std::string& line = log.lines[i];
        if (line.starts_with(kCleanupLeftAlone) || line.starts_with(kCleanupNotRemoved)) {
            notDone.push_back(line);
        } else if (line.starts_with(kCleanupFinished) || line.starts_with(kCleanupRefused)) {
            outcome =
                CleanupOutcome{line.starts_with(kCleanupFinished) ? CleanupOutcome::Kind::Finished
                                                                  : CleanupOutcome::Kind::Refused,
                               notDone};
            outcome->lines.push_back(line);
            notDone.clear();
        }
    }
    return outcome;
}

// The last runs of the history log, as the log has them.
void PrintHistory(const LogTail& log) {
    const WString logPath = HistoryLogPath();
    if (log.outcome == RegularFileRead::Outcome::Absent) {
        Print("No history log at " + Shown(logPath) + ".\n");
        return;
    }
    if (log.outcome == RegularFileRead::Outcome::Unreadable) {
        Print("The history log " + Shown(logPath) +
              " cannot be read: " + std::string(log.problem.Data()) + ".\n");
        return;
    }
    const std::vector<std::string>& lines = log.lines;
    const std::vector<std::size_t>& runStarts = log.runStarts;
    if (lines.empty()) {
        Print("The history log " + Shown(logPath) + " is empty.\n");
        return;
    }
    std::size_t first = 0;
    std::string shown;
    if (runStarts.empty()) {
        first = lines.size() > kLinesShown ? lines.size() - kLinesShown : 0;
        shown = "Last runs (the last " + std::to_string(kLinesShown) + " lines of " +
                Shown(logPath) + "):\n";
    } else {
        // What precedes the first run is shown only while it is the start of the log.
        if (runStarts.size() > kRunsShown) {
            first = runStarts[runStarts.size() - kRunsShown];
        } else if (log.truncated) {
            first = runStarts.front();
        }
        shown = "Last runs (the last " + std::to_string(kRunsShown) + " runs of " + Shown(logPath) +
                "):\n";
    }
    for (std::size_t i = first; i < lines.size(); ++i) {
        shown += "   " + Shown(lines[i]) + "\n";
    }
    Print(shown);
}

// "the unit /etc/...: reason" for a file that could not be read or understood.
std::string FileProblem(const char* what, const NString& path, const NString& problem) {
    return std::string(what) + " " + Shown(path) + ": " + std::string(problem.Data());
}

// The folder that holds `path` (bytes, absolute).
std::string_view FolderOf(const NString& path) {
    const std::uint32_t slash = path.ReverseFind('/');
    return std::string_view(path.Data(), slash == 0 || slash == NString::npos ? 1 : slash);
}

// What the history log says of the last run's cleanup, each line indented by `indent`.
std::string OutcomeLines(const CleanupOutcome& outcome, const std::string& indent) {
    std::string text;
    for (const std::string& line : outcome.lines) {
        text += indent + Shown(line) + "\n";
    }
    return text;
}

// What is pending, or what is left of a cleanup that is not; `outcome`, when given, is what the
// last run's cleanup did at a boot.
void PrintPending(const std::optional<Pending>& pending, const NString& unitPath,
                  const std::optional<CleanupOutcome>& outcome) {
    if (!pending) {
        if (!outcome) {
            Print("No reset is pending.\n");
        } else if (outcome->kind == CleanupOutcome::Kind::Finished) {
            Print("No reset is pending: the reset the last run scheduled was carried out at a "
                  "boot.\n" +
                  OutcomeLines(*outcome, "   "));
        } else {
            Print("No reset is pending: at a boot, the cleanup of the last run refused to remove "
                  "anything.\n" +
                  OutcomeLines(*outcome, "   "));
        }
        return;
    }
    const NString& scriptPath = pending->scriptPath;
    const bool unitThere = pending->unit != Pending::FileState::Absent;
    const bool scriptThere = pending->script != Pending::FileState::Absent;
    const bool ours = pending->scriptPlace == Pending::ScriptPlace::Ours;
    const std::string since = LocalTimeText(pending->unitSeconds);
    if (pending->IsPending()) {
        Print("A reset is pending since " + since + ".\n");
    } else if (unitThere && scriptThere) {
        Print("No reset is pending: the unit " + Shown(unitPath) + " (since " + since +
              ") and the script " + Shown(scriptPath) +
              " are there, but the unit is not "
              "enabled.\n");
    } else if (unitThere) {
        Print("No reset is pending, but the boot-time cleanup is incomplete: the unit " +
              Shown(unitPath) + " is there (since " + since + "), the script " + Shown(scriptPath) +
              " is missing.\n");
    } else if (scriptThere) {
        Print("No reset is pending, but the boot-time cleanup is incomplete: the script " +
              Shown(scriptPath) + " is there, the unit " + Shown(unitPath) + " is missing.\n");
    } else {
        Print("No reset is pending, but a boot-time script is left over.\n");
    }
    std::string details;
    if (pending->unit == Pending::FileState::Read) {
        details += "   The unit runs the script " + Shown(scriptPath) + ".\n";
        if (!ours) {
            details += "   Warning: this program puts its script at " + Shown(BootScriptPath()) +
                       (pending->scriptPlace == Pending::ScriptPlace::OlderForm
                            ? "; older versions put it in a folder any user can write.\n"
                            : "; this unit runs another one.\n");
        }
        if (!pending->scriptFolderProblem.IsEmpty()) {
            details += "   Warning: the script's folder " + Shown(FolderOf(scriptPath)) + " " +
                       std::string(pending->scriptFolderProblem.Data()) +
                       ": others can decide what runs as root at the next boot.\n";
        }
        if (!ours && scriptThere && !pending->scriptIsRootsFile) {
            details += "   Warning: the script " + Shown(scriptPath) +
                       " is not a regular file of root's.\n";
        }
        if (!ours && !scriptThere) {
            details += "   The script " + Shown(scriptPath) +
                       " is not there: whatever is put there before the next boot runs.\n";
        }
        if (!ours && pending->script == Pending::FileState::Unrecognised) {
            details += "   Warning: the script " + Shown(scriptPath) +
                       " is not one this program writes: what it does cannot be told.\n";
        }
    }
    switch (pending->script) {
    case Pending::FileState::Read:
        if (pending->removals.empty()) {
            details += "   The script removes nothing.\n";
            break;
        }
        switch (pending->backupKind) {
        case Helper::BackupKind::Archive:
            details += "   If the archive " + Shown(pending->backupPath) +
                       " is still there with its " + std::to_string(pending->backupSize) +
                       " bytes, the script removes:\n";
            break;
        case Helper::BackupKind::Directory:
            details += "   If the backup directory " + Shown(pending->backupPath) +
                       " is still there, the script removes:\n";
            break;
        case Helper::BackupKind::None:
            details += "   The script removes nothing: its run made no backup. It names:\n";
            break;
        }
        for (const Helper::Removal& removal : pending->removals) {
            details += "      " + Shown(removal.path) +
                       (removal.kind == Helper::PathKind::Link ? " (a link)" : "") + "\n";
        }
        break;
    case Pending::FileState::Unreadable:
    case Pending::FileState::Unrecognised:
        details += "   What the script removes cannot be shown (" +
                   FileProblem("the script", scriptPath, pending->scriptProblem) + ").\n";
        if (pending->script == Pending::FileState::Unreadable && ::geteuid() != 0) {
            details += "   Only the superuser can read the script: run this as root to see it.\n";
        }
        break;
    case Pending::FileState::Absent:
        break;
    }
    switch (pending->unit) {
    case Pending::FileState::Read:
        if (pending->services.empty()) {
            details += "   The unit runs before no particular service.\n";
        } else {
            details += "   The unit runs before the services:";
            for (const NString& service : pending->services) {
                details += " " + Shown(service);
            }
            details += "\n";
        }
        break;
    case Pending::FileState::Unreadable:
    case Pending::FileState::Unrecognised:
        details += "   The services the unit runs before cannot be shown (" +
                   FileProblem("the unit", unitPath, pending->unitProblem) + ").\n";
        break;
    case Pending::FileState::Absent:
        break;
    }
    for (const NString& leftover : pending->leftovers) {
        details += "   Left over, run by no unit: the script " + Shown(leftover) + ".\n";
    }
    if (!pending->IsPending()) {
        details += std::string("   ") + kCancelHint + " removes what is left of it.\n";
    } else if (!pending->leftovers.empty()) {
        details += std::string("   ") + kCancelHint +
                   " removes what is left over too, with the pending reset.\n";
    }
    if (!pending->IsPending() && outcome) {
        details +=
            "   Since the last run, a boot ran its cleanup:\n" + OutcomeLines(*outcome, "      ");
    }
    Print(details);
}

std::optional<Pending> ReadInstalledPending(Helper::EnablementQuery query) {
    return Helper::ReadPending(BootScriptPath(), BootUnitPath(), NString(kOlderBootScriptPath),
                               query);
}

// Removes `path` (bytes) itself, a link included; true when it is gone.
bool RemoveEntry(const NString& path, std::string& problem) {
    if (::unlinkat(AT_FDCWD, path.Data(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    problem = ErrorText(errno).Data();
    return false;
}

// Appends to the history log as a run does, in the backup root a run would use; the reason on
// failure.
std::optional<std::string> AppendToHistory(const WString& message) {
    try {
        WString dataDirectory = ToolDataDirectory();
        WString root = BackupRootDirectory();
        osdep::EnsureTrailingSlash(root);
        osdep::CreateDirectories(root, 0755);
        for (const WString& directory : {dataDirectory, root}) {
            const NString problem = osdep::UntrustedDirectoryReason(directory);
            if (!problem.IsEmpty()) {
                return Shown(directory) + " " + problem.Data();
            }
        }
        osdep::LogFile(HistoryLogPath()).Write(message);
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

WString WideText(const std::string& utf8) {
    return osdep::FromNativeName(utf8.data(), utf8.size());
}

// The history log's time of now, as a run's start line has it.
WString LogTimeNow() {
    try {
        return osdep::AbsTimeToString(osdep::Now(), nullptr, nullptr, 0, 1, false, nullptr, 0);
    } catch (const qx::dsc::exception::Exception&) {
        return WString(L"an unknown time");
    }
}

// The cancellation's history-log entry: what the next boot would have removed.
WString CancellationEntry(const Pending& pending, const NString& scriptPath) {
    WString entry = WString(L"Pending reset cancelled: ") + LogTimeNow();
    if (pending.script != Pending::FileState::Read) {
        const std::string reason =
            pending.script == Pending::FileState::Absent
                ? "the script " + Shown(scriptPath) + " was missing"
                : FileProblem("the script", scriptPath, pending.scriptProblem);
        return entry +
               WideText("; what the next boot would have removed is unknown (" + reason + ").\n");
    }
    if (pending.removals.empty()) {
        return entry + WString(L"; the next boot would have removed nothing.\n");
    }
    entry.Append(L"; the next boot would have removed:\n");
    for (const Helper::Removal& removal : pending.removals) {
        entry.Append(L"\t");
        entry.Append(Wide(removal.path));
        entry.Append(L"\n");
    }
    return entry;
}

// The services the run whose script is installed at this program's place stopped, as its
// archive's manifest records them; nothing when it cannot tell.
std::optional<std::vector<NString>> ManifestServices(const Pending& pending) {
    if (pending.script != Pending::FileState::Read ||
        pending.scriptPlace != Pending::ScriptPlace::Ours ||
        pending.backupKind != Helper::BackupKind::Archive) {
        return std::nullopt;
    }
    try {
        if (const std::optional<Manifest> manifest =
                ReadArchiveManifest(Wide(pending.backupPath))) {
            std::vector<NString> services;
            for (const std::string& service : manifest->services) {
                const NString name(service.data(), static_cast<std::uint32_t>(service.size()));
                if (std::none_of(services.begin(), services.end(), [&](const NString& known) {
                        return known.CompareExact(name) == 0;
                    })) {
                    services.push_back(name);
                }
            }
            return services;
        }
    } catch (const std::exception&) {
        // An archive that cannot tell.
    }
    return std::nullopt;
}

// The services the cancelled run had stopped, and whether each is known not to run now.
struct StoppedList {
    enum class Activity { Unknown, NotRunning };
    std::vector<NString> services;
    Activity activity = Activity::Unknown;
};

// Those the archive's manifest records, else those the unit ran before that are not running now.
StoppedList StoppedServices(const Pending& pending) {
    if (std::optional<std::vector<NString>> recorded = ManifestServices(pending)) {
        return StoppedList{std::move(*recorded), StoppedList::Activity::Unknown};
    }
    StoppedList list{{}, StoppedList::Activity::NotRunning};
    for (const NString& service : pending.services) {
        if (std::any_of(list.services.begin(), list.services.end(),
                        [&](const NString& known) { return known.CompareExact(service) == 0; })) {
            continue;
        }
        if (RunSystemctl({WString(L"is-active"), WString(L"-q"), Wide(service)}) != 0) {
            list.services.push_back(service);
        }
    }
    return list;
}

// Starts each of `services` and says so on the console and in the history log; false when a
// start failed.
bool StartServices(const std::vector<NString>& services) {
    bool allStarted = true;
    for (const NString& service : services) {
        const std::int32_t code = RunSystemctl({WString(L"start"), Wide(service)});
        if (code == 0) {
            Print("Started " + Shown(service) + ".\n");
            (void)AppendToHistory(WString(L"Started service ") + Wide(service) +
                                  WString(L" again.\n"));
        } else {
            allStarted = false;
            Print(std::string(kRed) + "Starting " + Shown(service) +
                  " failed: systemctl exited with " + std::to_string(code) + "." + kPlain + "\n");
            (void)AppendToHistory(WString(L"Failed starting service ") + Wide(service) +
                                  WideText(" with error code " + std::to_string(code) + "\n"));
        }
    }
    return allStarted;
}

// Starts `stopped` again: asks first, or (--no-prompt) starts those not running now without
// asking; false when a start failed.
bool StartServicesAgain(const StoppedList& stopped) {
    if (stopped.services.empty()) {
        return true;
    }
    std::string list = "\nThe pending reset had stopped these services:\n";
    for (const NString& service : stopped.services) {
        list += "   " + Shown(service) + "\n";
    }
    Print(list);
    if (noPrompt == 0) {
        if (!AskYesNo("\nWould you like to start them again? (Y/N): ")) {
            return true;
        }
        return StartServices(stopped.services);
    }
    // Unattended, nobody is there to start them later: those not running now are started.
    std::vector<NString> notRunning;
    for (const NString& service : stopped.services) {
        if (stopped.activity == StoppedList::Activity::NotRunning ||
            RunSystemctl({WString(L"is-active"), WString(L"-q"), Wide(service)}) != 0) {
            notRunning.push_back(service);
        } else {
            Print(Shown(service) + " is running already.\n");
        }
    }
    return StartServices(notRunning);
}

// Removes the script of an older version, unless it is a link or not root's; what was done, for
// the console and the history log, and whether it failed.
std::string RemoveOlderScript(const NString& path, std::vector<std::string>& failures) {
    NString why;
    switch (osdep::RemoveOwnedFile(path, 0, &why)) {
    case osdep::OwnedFileRemoval::Removed:
        return "The script " + Shown(path) + " was removed.";
    case osdep::OwnedFileRemoval::Absent:
        return std::string();
    case osdep::OwnedFileRemoval::LeftAlone:
        break;
    }
    const std::string reason(why.Data(), why.Size());
    if (reason == "is a symbolic link" || reason == "is not a regular file" ||
        reason.starts_with("belongs to user")) {
        return "The script " + Shown(path) + " " + reason + ": it was left alone.";
    }
    failures.push_back("the script " + Shown(path) + " could not be removed: " + reason);
    return std::string();
}

// Ends an interrupted cancellation: the console and the history log say so.
std::int32_t Interrupted(int signal) {
    (void)AppendToHistory(WideText("Run interrupted by signal " + std::to_string(signal) + ".\n"));
    Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
    return 128 + signal;
}

} // namespace

std::vector<std::string> StoppedServicesOfPendingReset() noexcept {
    try {
        const std::optional<Pending> pending = ReadInstalledPending(Helper::EnablementQuery::Skip);
        std::vector<std::string> services;
        if (pending) {
            if (const std::optional<std::vector<NString>> recorded = ManifestServices(*pending)) {
                for (const NString& service : *recorded) {
                    services.emplace_back(service.Data(), service.Size());
                }
            }
        }
        return services;
    } catch (...) {
        // Whatever cannot be read tells nothing to carry over.
        return {};
    }
}

std::int32_t ShowStatus() {
    const NString unitPath = BootUnitPath();
    const std::optional<Pending> pending =
        ReadInstalledPending(Helper::EnablementQuery::AskSystemctl);
    const LogTail log = ReadLogTail();
    PrintPending(pending, unitPath, LastCleanupOutcome(log));
    Print("\n");
    PrintHistory(log);
    Print("\n");
    (void)PrintArchives(BackupRoot());
    PrintRestoreLeftovers();
    return pending && pending->IsPending() ? kExitSuccess : kExitNothingPending;
}

std::int32_t CancelPendingReset() {
    // Held from the start: what is shown is what is cancelled, and a reset started meanwhile is
    // refused.
    RunLock lock;
    if (lock.TryLock(ToolDataDirectory(), RunLock::Creation::MissingIsFine) ==
        RunLock::Outcome::Busy) {
        Print(std::string(kRed) +
              "Another run of the Kelmant Utility is in progress. Try again once it has "
              "finished." +
              kPlain + "\n");
        return kExitBusy;
    }
    const NString unitPath = BootUnitPath();
    const std::optional<Pending> pending =
        ReadInstalledPending(Helper::EnablementQuery::AskSystemctl);
    if (!pending) {
        Print("No reset is pending: there is nothing to cancel.\n");
        return kExitNothingPending;
    }
    PrintPending(pending, unitPath, std::nullopt);
    if (noPrompt == 0) {
        const bool accepted = AskYesNo("\nWould you like to cancel the pending reset? (Y/N): ");
        if (const int signal = InterruptingSignal(); signal != 0) {
            Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
            return 128 + signal;
        }
        if (!accepted) {
            Print("The pending reset stays as it was.\n");
            return kExitDeclined;
        }
    } else {
        Print("\n");
    }
    // Interrupted before anything changed: the reset stays pending as it was.
    if (const int signal = InterruptingSignal(); signal != 0) {
        Print("\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n");
        return 128 + signal;
    }
    // From here on the cancellation is one step: a signal ends the run only once it is complete,
    // so that the unit and its script are never left half removed.
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    if (pending->unit != Pending::FileState::Absent) {
        const std::int32_t code =
            RunSystemctl({WString(L"disable"), WString(L"-q"), WString(kBootUnitName)});
        if (code != 0) {
            failures.push_back("systemctl disable exited with " + std::to_string(code));
        }
    }
    std::string problem;
    if (!RemoveEntry(unitPath, problem)) {
        failures.push_back("the unit " + Shown(unitPath) + " could not be removed: " + problem);
    }
    const NString ownScript = BootScriptPath();
    if (!RemoveEntry(ownScript, problem)) {
        failures.push_back("the script " + Shown(ownScript) + " could not be removed: " + problem);
    }
    // An older version's script goes only while it is root's own file; another script the unit
    // ran is not this program's to remove.
    const NString olderScript(kOlderBootScriptPath);
    const bool olderScriptIsPart = pending->scriptPlace == Pending::ScriptPlace::OlderForm ||
                                   std::any_of(pending->leftovers.begin(), pending->leftovers.end(),
                                               [&](const NString& leftover) {
                                                   return leftover.CompareExact(olderScript) == 0;
                                               });
    if (olderScriptIsPart) {
        if (const std::string note = RemoveOlderScript(olderScript, failures); !note.empty()) {
            notes.push_back(note);
        }
    }
    if (pending->scriptPlace == Pending::ScriptPlace::Elsewhere &&
        pending->script != Pending::FileState::Absent) {
        notes.push_back("The script " + Shown(pending->scriptPath) +
                        " that the unit ran is not this program's: it was left alone.");
    }
    if (const std::int32_t code = RunSystemctl({WString(L"daemon-reload")}); code != 0) {
        failures.push_back("systemctl daemon-reload exited with " + std::to_string(code));
    }
    WString entry = CancellationEntry(*pending, pending->scriptPath);
    for (const std::string& note : notes) {
        entry.Append(WideText(note + "\n"));
    }
    for (const std::string& failure : failures) {
        entry.Append(WideText("Cancelling the pending reset failed: " + failure + ".\n"));
    }
    if (const std::optional<std::string> logProblem = AppendToHistory(entry)) {
        failures.push_back("the history log could not be written: " + *logProblem);
    }
    for (const std::string& note : notes) {
        Print(note + "\n");
    }
    for (const std::string& failure : failures) {
        Print(std::string(kRed) + "Cancelling the pending reset failed: " + failure + "." + kPlain +
              "\n");
    }
    if (failures.empty()) {
        Print("The pending reset was cancelled: the next boot removes nothing.\n");
    }
    if (const int signal = InterruptingSignal(); signal != 0) {
        return Interrupted(signal);
    }
    const bool started = StartServicesAgain(StoppedServices(*pending));
    if (const int signal = InterruptingSignal(); signal != 0) {
        return Interrupted(signal);
    }
    return failures.empty() && started ? kExitSuccess : kExitStepFailed;
}

std::int32_t ListArchives() {
    return PrintArchives(BackupRoot()) ? kExitSuccess : kExitStepFailed;
}
