/*
 * Writes restore progress as one line that a carriage return rewrites, and only when the output is
 * a terminal. Show draws the counts it is given against the totals from the constructor. A
 * throttled call that comes sooner than the interval after the last drawing is skipped, while the
 * first call and When::Always calls draw. The destructor ends the line with a newline only if
 * something was drawn.
 */
#include "app/ProgressLine.h"

ProgressLine::ProgressLine(std::FILE* stream, Output output, std::uint64_t entries,
                           std::uint64_t bytes, std::chrono::milliseconds interval)
    : stream_(stream), shown_(output == Output::Terminal), entries_(entries), bytes_(bytes),
      interval_(interval) {}

ProgressLine::~ProgressLine() {
    if (drawn_) {
        std::fputs("\n", stream_);
        std::fflush(stream_);
    }
}

void ProgressLine::Show(std::uint64_t entries, std::uint64_t bytes, When when) {
    if (!shown_) {
        return;
    }
    // A line redrawn for every small file would cost more than the file itself.
    const auto now = std::chrono::steady_clock::now();
    if (when == When::Throttled && drawn_ && now - last_ < interval_) {
        return;
    }
    last_ = now;
    drawn_ = true;
    std::fprintf(stream_, "\rRestoring: %llu of %llu entries, %llu of %llu bytes",
                 static_cast<unsigned long long>(entries),
                 static_cast<unsigned long long>(entries_), static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(bytes_));
    std::fflush(stream_);
}
