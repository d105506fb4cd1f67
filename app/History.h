#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/RegularFile.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The history log in the backup root: the one place that opens, writes and reads it (the reset
// writes through its Logger, which holds a HistoryLog). The boot-time script appends on its own.

namespace qx::dsc::osdep {
class LogFile;
} // namespace qx::dsc::osdep

/// The line every run of the history log starts with.
inline constexpr std::string_view kRunStart = "Kelmant Utility started at: ";

/// The end of the history log, line by line, with where each run starts.
struct HistoryTail {
    qx::dsc::osdep::RegularFileRead::Outcome outcome =
        qx::dsc::osdep::RegularFileRead::Outcome::Absent;
    qx::dsc::NString problem;
    /// Whether the start of the log was left out.
    bool truncated = false;
    std::vector<std::string> lines;
    /// The indexes of the lines that start a run.
    std::vector<std::size_t> runStarts;
};

/// Reads the last 256 KiB of the history log (never through a link); a first line cut by the
/// limit is left out.
HistoryTail ReadHistoryTail();

/// What the boot-time cleanup of the last run wrote about its outcome: its final line (finished
/// or refused) after the paths it did not remove.
struct CleanupOutcome {
    enum class Kind { Finished, Refused };
    Kind kind = Kind::Finished;
    std::vector<std::string> lines;
};

/// The outcome of the last cleanup since the last run's start; nothing when no cleanup ran since.
std::optional<CleanupOutcome> LastCleanupOutcome(const HistoryTail& log);

/// The history log, opened for appending.
class HistoryLog {
public:
    HistoryLog();
    HistoryLog(const HistoryLog&) = delete;
    HistoryLog& operator=(const HistoryLog&) = delete;
    ~HistoryLog();

    /// Opens the log in the existing backup root `backupRoot`, creating the file when missing,
    /// unless `dataDirectory` or `backupRoot` could be changed by others: then nothing is opened
    /// and the reason is returned (UntrustedBackupFolders). Replaces any log opened before.
    /// Throws what the check and osdep::LogFile throw.
    std::optional<std::string> Open(const qx::dsc::WString& dataDirectory,
                                    const qx::dsc::WString& backupRoot);
    /// Whether a log is open.
    bool IsOpen() const noexcept { return file_ != nullptr; }
    /// Appends `message` unchanged; nothing while no log is open. Write failures propagate.
    void Write(const qx::dsc::WString& message);
    /// Appends `text` (UTF-8 as the console shows it); a failure is let go, so that a line that
    /// cannot be written stops nothing. Throws only std::bad_alloc.
    void Note(const std::string& text);

private:
    std::unique_ptr<qx::dsc::osdep::LogFile> file_;
};

/// Why the tool's data directory `dataDirectory` or the backup root `backupRoot` must not hold
/// the history log and the archives (someone else could change them), as "PATH reason" in
/// display text; nothing when both can be used. Throws what the check throws.
std::optional<std::string> UntrustedBackupFolders(const qx::dsc::WString& dataDirectory,
                                                  const qx::dsc::WString& backupRoot);

/// Appends `message` to the history log as a run does, in the backup root a run would use,
/// creating the root when missing and refusing a root or tool folder others could write; the
/// reason on failure.
std::optional<std::string> AppendToHistory(const qx::dsc::WString& message);

/// Now, as a run's start line in the history log has it; "an unknown time" when it cannot be read.
qx::dsc::WString HistoryTimeNow();
