#pragma once

#include <cstdint>
#include <exception>

/// The single failure status of the engine's steps; prints as -2147467259.
inline constexpr std::int32_t StatusFailure = static_cast<std::int32_t>(0x80004005u);

/// Reports an exception that ended a step on standard error.
void ReportStepException(const std::exception* exception);

/// Runs one step of the sequence; an exception of any kind counts as StatusFailure and is
/// reported on standard error, so that the sequence always goes on with the next step.
template <typename Step> std::int32_t GuardStep(Step&& step) noexcept {
    try {
        return step();
    } catch (const std::exception& exception) {
        ReportStepException(&exception);
    } catch (...) {
        ReportStepException(nullptr);
    }
    return StatusFailure;
}

/// Runs a best-effort action whose failure is not the run's concern; swallows every exception.
template <typename Action> void GuardQuietly(Action&& action) noexcept {
    try {
        action();
    } catch (...) {
    }
}
