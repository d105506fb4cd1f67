#pragma once

#include "app/reset/Core.h"
#include "app/reset/LinuxFileDeletionOnRebootHelper.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/DirectoryTree.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

/// The reset engine for Linux.
class LinuxCore : public Core {
public:
    /// Starts the boot-time script and fills the message table.
    LinuxCore();
    ~LinuxCore() override;

    qx::dsc::WString GetDataDirectory() override;
    void ScheduleDeletion(const wchar_t* path) override;
    void CreateDirectory(const qx::dsc::WString& path) override;
    [[nodiscard]] std::int32_t StopServices() override;
    [[nodiscard]] std::int32_t ResetStoreData() override;
    [[nodiscard]] std::int32_t ResetConfigurationFiles() override;
    [[nodiscard]] std::int32_t OfferReboot() override;
    qx::dsc::WString GetDataDictionariesDirectory(const qx::dsc::WString& base) override;

    /// Prints message `key` without a line end; -1 when `noAnswer`, else the ReadYesNo answer.
    /// A key outside the table throws std::out_of_range.
    std::int32_t ShowMessage(std::int32_t key, bool noAnswer);

    /// The store's (data dictionaries, data) directories under `base`, each ending in "/".
    std::pair<qx::dsc::WString, qx::dsc::WString>
    GetStoreDataDirectories(const qx::dsc::WString& base);

private:
    /// Copies `original` (a directory tree, a file or a link) to `copy` in this run's backup;
    /// false when the copy is incomplete (or `copy` is empty: no backup directory). Every entry
    /// left out and every failure is named in the history log.
    /// What the copy found at `original` (its path as the system takes it, and its kind) is handed
    /// over in `found`, for scheduling it without looking again.
    bool BackUp(const qx::dsc::WString& original, const qx::dsc::WString& copy,
                qx::dsc::osdep::CopyReport& found);
    /// ScheduleDeletion for a path just copied: `found` says what it is, so it is neither
    /// converted nor looked at again.
    void ScheduleCopied(const qx::dsc::WString& original, const qx::dsc::osdep::CopyReport& found);
    /// Adds `path` to the boot-time script (with what `found` says of it, when given) and logs it.
    void Schedule(const qx::dsc::WString& path, const qx::dsc::osdep::CopyReport* found);
    /// Appends a history-log line whose failure must not end the step.
    void WriteQuietly(const qx::dsc::WString& line);
    /// Appends each note about the configuration files that was not written in this run yet.
    void WriteNotes(const std::vector<qx::dsc::WString>& notes);
    /// Installs the boot-time cleanup for what this run backed up and scheduled; a failure is
    /// said on the console and in the history log. 0 or StatusFailure.
    [[nodiscard]] std::int32_t InstallCleanup();
    /// Prints what this run did and what the next boot will do; `scheduled` says whether the
    /// boot-time cleanup was installed.
    void PrintSummary(bool scheduled);
    bool IsServiceEnabled(const qx::dsc::WString& name);
    bool IsServiceActive(const qx::dsc::WString& name);
    /// Stops one unit; a failure is logged with its exit code and gives StatusFailure.
    [[nodiscard]] std::int32_t StopService(const qx::dsc::WString& name);

    LinuxFileDeletionOnRebootHelper deletionHelper;
    std::unordered_map<std::int32_t, qx::dsc::NString> messages;
    std::set<std::wstring> writtenNotes;
};
