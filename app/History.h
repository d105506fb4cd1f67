#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/RegularFile.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The history log in the backup root: what the commands around a reset write to it and read
// back from it. The reset itself writes through its Logger.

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

/// Appends `message` to the history log as a run does, in the backup root a run would use,
/// creating the root when missing and refusing a root or tool folder others could write; the
/// reason on failure.
std::optional<std::string> AppendToHistory(const qx::dsc::WString& message);

/// Now, as a run's start line in the history log has it; "an unknown time" when it cannot be read.
qx::dsc::WString HistoryTimeNow();
