/*
 * Both calls forward unchanged to the held HistoryLog; Logger keeps no state of its own.
 */
#include "app/Logger.h"

Logger::~Logger() = default;

std::optional<std::string> Logger::Open(const qx::dsc::WString& dataDirectory,
                                        const qx::dsc::WString& backupRoot) {
    return log.Open(dataDirectory, backupRoot);
}

void Logger::Write(const qx::dsc::WString& message) {
    log.Write(message);
}
