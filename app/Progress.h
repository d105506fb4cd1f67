#pragma once

#include <chrono>
#include <cstdint>
#include <string>

/// A progress line on standard error ("Copying X: 120 of 1,000 entries, 1.2 of 40.0 MiB"),
/// redrawn in place; shown only when standard error is a terminal, so that scripted and logged
/// output stays as it is.
class ProgressLine {
public:
    /// Whether progress is shown at all in this process (standard error is a terminal).
    static bool Wanted();

    /// Starts a line for `what` with the totals to reach; draws nothing yet.
    ProgressLine(std::string what, std::uint64_t totalEntries, std::uint64_t totalBytes);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    /// Ends the line when it was drawn.
    ~ProgressLine();

    /// One more entry of `bytes` bytes done; redraws at most ten times a second.
    void Advance(std::uint64_t bytes);
    /// Shows `bytes` done where entries cannot be told apart (a child process at work).
    void Show(std::uint64_t bytes);

private:
    void Draw();

    std::string what_;
    std::uint64_t totalEntries_;
    std::uint64_t totalBytes_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
    bool drawn_ = false;
    bool bytesOnly_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};
