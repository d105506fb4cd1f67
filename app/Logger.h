#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/LogFile.h"

#include <memory>

/// Writes the reset history log; owns the log file once this run's directories exist.
class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();

    /// Takes over `file` as the history log, replacing any earlier one.
    void Open(std::unique_ptr<qx::dsc::osdep::LogFile> file) noexcept;
    /// Appends `message` unchanged; nothing while no log file is open. Write failures propagate.
    void Write(const qx::dsc::WString& message);

private:
    std::unique_ptr<qx::dsc::osdep::LogFile> logFile;
};
