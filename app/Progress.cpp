/*
 * Draws one progress line on standard error, overwritten in place, and only when standard error is
 * a terminal. Advance counts entries and bytes and redraws at most every 100 ms. Show switches the
 * line to a bytes-only form for good. Draw is the only place drawn_ is set, so the destructor adds
 * its redraw and line end only if something appeared.
 */
#include "app/Progress.h"

#include "app/DisplayText.h"
#include "qx/dsc/osdep/ProcessState.h"

#include <cstdio>

bool ProgressLine::Wanted() {
    static const bool wanted = qx::dsc::osdep::IsTerminal(qx::dsc::osdep::StandardStream::Error);
    return wanted;
}

ProgressLine::ProgressLine(std::string what, std::uint64_t totalEntries, std::uint64_t totalBytes)
    : what_(std::move(what)), totalEntries_(totalEntries), totalBytes_(totalBytes) {}

// It redraws once more because Advance may have skipped the last update within 100 ms; that way
// the final counts are what stays on screen.
ProgressLine::~ProgressLine() {
    if (drawn_) {
        Draw();
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void ProgressLine::Advance(std::uint64_t bytes) {
    ++entries_;
    bytes_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    if (!drawn_ || now - lastDraw_ >= std::chrono::milliseconds(100)) {
        lastDraw_ = now;
        Draw();
    }
}

void ProgressLine::Show(std::uint64_t bytes) {
    bytesOnly_ = true;
    bytes_ = bytes;
    Draw();
}

void ProgressLine::Draw() {
    if (!Wanted()) {
        return;
    }
    drawn_ = true;
    if (bytesOnly_) {
        std::fprintf(stderr, "\r%s: %s of %s read\033[K", what_.c_str(), HumanSize(bytes_).c_str(),
                     HumanSize(totalBytes_).c_str());
        std::fflush(stderr);
        return;
    }
    // "\033[K" clears what a longer earlier line left.
    std::fprintf(stderr, "\r%s: %llu of %llu entries, %s of %s\033[K", what_.c_str(),
                 static_cast<unsigned long long>(entries_),
                 static_cast<unsigned long long>(totalEntries_), HumanSize(bytes_).c_str(),
                 HumanSize(totalBytes_).c_str());
    std::fflush(stderr);
}
