/*
 * Reads and writes the reset history log. ReadHistoryTail reads at most the last 256 KiB of the
 * log, splits it into lines and records where each run starts. LastCleanupOutcome then looks only
 * at the lines after the last run start for the outcome lines written by the boot-time script.
 * HistoryLog opens the log only after UntrustedBackupFolders accepts both the data directory and
 * the backup root. AppendToHistory creates the backup root and writes one message through a
 * short-lived HistoryLog, returning a problem text instead of throwing.
 */
#include "app/History.h"

#include "app/DisplayText.h"
#include "app/Locations.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/TrustedDirectory.h"
#include "qx/dsc/osdep/path.h"

#include <exception>

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::FilePortion;
using qx::dsc::osdep::ReadRegularFile;
using qx::dsc::osdep::RegularFileRead;
namespace osdep = qx::dsc::osdep;

namespace {

// How much of the end of the history log is read for the last runs.
constexpr std::uint64_t kTailBytes = 256u << 10;
// The lines the boot-time script writes to the history log about its outcome.
constexpr std::string_view kCleanupFinished = "Boot-time cleanup finished: ";
constexpr std::string_view kCleanupRefused = "Boot-time cleanup refused: ";
// Lines with these two prefixes are collected and attached to the next finished or refused line.
constexpr std::string_view kCleanupLeftAlone = "Boot-time cleanup left alone, ";
constexpr std::string_view kCleanupNotRemoved = "Boot-time cleanup could not remove: ";

} // namespace

HistoryTail ReadHistoryTail() {
    const RegularFileRead log =
        ReadRegularFile(osdep::ToNativeName(HistoryLogPath()), kTailBytes, FilePortion::Tail);
    HistoryTail tail;
    // The read's outcome and problem are passed on unchanged for the caller to judge.
    tail.outcome = log.outcome;
    tail.problem = log.problem;
    tail.truncated = log.truncated;
    std::string_view text = log.text;
    if (tail.truncated) {
        // The first line read is the end of a longer one.
        const std::size_t end = text.find('\n');
        // With no line end at all, the whole text is a fragment and is dropped.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    // A last line without a line end is still kept, and a trailing "\n" adds no empty line:
    // "a\nb\n" gives two lines.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Older versions ended no skip note: a run's start may follow one on the same line.
        if (line.find(kRunStart) != std::string_view::npos) {
            // The index the line is about to get, so each run start indexes into lines.
            tail.runStarts.push_back(tail.lines.size());
        }
        tail.lines.emplace_back(line);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return tail;
}

std::optional<CleanupOutcome> LastCleanupOutcome(const HistoryTail& log) {
    if (log.runStarts.empty()) {
        return std::nullopt;
    }
    std::optional<CleanupOutcome> outcome;
    std::vector<std::string> notDone;
    // Starts just after the last run start, so earlier runs never count.
    for (std::size_t i = log.runStarts.back() + 1; i < log.lines.size(); ++i) {
        const std::string& line = log.lines[i];
        if (line.starts_with(kCleanupLeftAlone) || line.starts_with(kCleanupNotRemoved)) {
            notDone.push_back(line);
        } else if (line.starts_with(kCleanupFinished) || line.starts_with(kCleanupRefused)) {
            // Each finished or refused line replaces the previous outcome, so the last one wins.
            // The not-done lines gathered since the previous outcome go with it, and the outcome
            // line comes last: [left alone X, finished] gives both lines. Not-done lines after the
            // last outcome are dropped.
            outcome =
                CleanupOutcome{line.starts_with(kCleanupFinished) ? CleanupOutcome::Kind::Finished
                                                                  : CleanupOutcome::Kind::Refused,
                               notDone};
            outcome->lines.push_back(line);
            notDone.clear();
        }
    }
    // Empty when no outcome line follows the last run start.
    return outcome;
}

HistoryLog::HistoryLog() = default;

HistoryLog::~HistoryLog() = default;

std::optional<std::string> HistoryLog::Open(const WString& dataDirectory,
                                            const WString& backupRoot) {
    // A refused folder leaves file_ null, so later Write and Note calls write nothing.
    if (std::optional<std::string> problem = UntrustedBackupFolders(dataDirectory, backupRoot)) {
        return problem;
    }
    file_ =
        std::make_unique<osdep::LogFile>(osdep::CombinePath(backupRoot, WString(kHistoryLogName)));
    return std::nullopt;
}

void HistoryLog::Write(const WString& message) {
    if (file_) {
        // Exceptions from the log file pass to the caller here; Note swallows the library's
        // exceptions.
        file_->Write(message);
    }
}

void HistoryLog::Note(const std::string& text) {
    if (!file_) {
        return;
    }
    try {
        file_->Write(WideName(text));
    } catch (const qx::dsc::exception::Exception&) {
    }
}

std::optional<std::string> UntrustedBackupFolders(const WString& dataDirectory,
                                                  const WString& backupRoot) {
    // Copies of root-only files, the history log and the archives live there: a directory that
    // someone else could change (swap a name for a link) is not used at all.
    for (const WString& directory : {dataDirectory, backupRoot}) {
        // An empty reason means the directory is accepted. The data directory is checked first,
        // and the first failure is the one reported.
        const NString problem = osdep::UntrustedDirectoryReason(directory);
        if (!problem.IsEmpty()) {
            return DisplayText(directory) + " " + problem.Data();
        }
    }
    return std::nullopt;
}

std::optional<std::string> AppendToHistory(const WString& message) {
    try {
        WString root = BackupRootDirectory();
        osdep::EnsureTrailingSlash(root);
        // The root is created with mode 0755 before the trust check runs.
        osdep::CreateDirectories(root, 0755);
        HistoryLog log;
        if (std::optional<std::string> problem = log.Open(ToolDataDirectory(), root)) {
            return problem;
        }
        log.Write(message);
        return std::nullopt;
    } catch (const std::exception& error) {
        // Any std::exception becomes its message, so callers get a text instead of an exception.
        return std::string(error.what());
    }
}

WString HistoryTimeNow() {
    try {
        return osdep::AbsTimeToString(osdep::Now(), nullptr, nullptr, 0, 1, false, nullptr, 0);
    } catch (const qx::dsc::exception::Exception&) {
        // A fixed phrase stands in for the time, so the log line can still be written.
        return WString(L"an unknown time");
    }
}
