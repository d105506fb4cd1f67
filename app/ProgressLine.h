#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

/// The progress of a restore on one line of a terminal, "Restoring: N of M entries, X of Y
/// bytes", rewritten in place ("\r"); on anything but a terminal nothing at all.
class ProgressLine {
public:
    /// Whether a stream is a terminal.
    enum class Output { Terminal, NotTerminal };

    /// Draws on `stream` (when `output` is Terminal) against the totals `entries` and `bytes`,
    /// redrawing at most once per `interval`.
    ProgressLine(std::FILE* stream, Output output, std::uint64_t entries, std::uint64_t bytes,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    /// Ends a drawn line with a line end.
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    /// Shows `entries` and `bytes` done; at most once per interval unless `when` is
    /// When::Always.
    enum class When { Throttled, Always };
    void Show(std::uint64_t entries, std::uint64_t bytes, When when = When::Throttled);

private:
    std::FILE* stream_;
    bool shown_;
    bool drawn_ = false;
    std::uint64_t entries_;
    std::uint64_t bytes_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_{};
};
