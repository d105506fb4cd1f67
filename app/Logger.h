#pragma once

#include "app/History.h"
#include "qx/dsc/StringBase.h"

#include <optional>
#include <string>

/// Writes the reset history log; holds the log once this run's directories exist.
class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();

    /// Opens the history log in `backupRoot` as HistoryLog::Open does: nothing is opened, and
    /// the reason returned, when either folder could be changed by others.
    std::optional<std::string> Open(const qx::dsc::WString& dataDirectory,
                                    const qx::dsc::WString& backupRoot);
    /// Appends `message` unchanged; nothing while no log is open. Write failures propagate.
    void Write(const qx::dsc::WString& message);

private:
    HistoryLog log;
};
