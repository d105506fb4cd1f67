#pragma once

#include "app/History.h"
#include "qx/dsc/StringBase.h"

/// Writes the reset history log; holds the log once this run's directories exist.
class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();

    /// Opens the history log in `backupRoot`, replacing any earlier one. Throws what
    /// HistoryLog::Open throws.
    void Open(const qx::dsc::WString& backupRoot);
    /// Appends `message` unchanged; nothing while no log is open. Write failures propagate.
    void Write(const qx::dsc::WString& message);

private:
    HistoryLog log;
};
