#include "app/Logger.h"

Logger::~Logger() = default;

void Logger::Open(std::unique_ptr<qx::dsc::osdep::LogFile> file) noexcept {
    logFile = std::move(file);
}

void Logger::Write(const qx::dsc::WString& message) {
    if (logFile) {
        logFile->Write(message);
    }
}
