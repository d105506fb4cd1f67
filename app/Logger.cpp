#include "app/Logger.h"

Logger::~Logger() = default;

void Logger::Open(const qx::dsc::WString& backupRoot) {
    log.Open(backupRoot);
}

void Logger::Write(const qx::dsc::WString& message) {
    log.Write(message);
}
