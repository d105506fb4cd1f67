/*
 * Checks ProgressLine by capturing what it writes in an open_memstream buffer. On a terminal each
 * state is written after a carriage return so it overwrites the last one, and a newline ends the
 * line when the object is destroyed. Given NotTerminal, nothing is written at all. A Show that
 * comes within the interval after the last one drawn is dropped unless it is marked When::Always.
 */
#include "app/ProgressLine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What the progress line wrote, read back from a memory stream.
class Captured {
public:
    // open_memstream allocates buffer_ itself and updates buffer_ and size_ on each flush or
    // close. Text therefore flushes before it copies.
    Captured() : stream_(::open_memstream(&buffer_, &size_)) {}
    ~Captured() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        // After fclose the buffer still belongs to the caller, so the buffer is freed after the
        // stream is closed.
        std::free(buffer_);
    }
    std::FILE* Stream() const { return stream_; }
    std::string Text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

TEST(ProgressLine, DrawsInPlaceOnATerminalOnly) {
    Captured terminal;
    Captured other;
    {
        // The constructor takes 3 entries, 30 bytes and a one-hour interval. Only the first Show
        // and the Always one can appear, so the middle call (2 of 3, 15 bytes) shows that a call
        // within the interval is skipped.
        ProgressLine line(terminal.Stream(), ProgressLine::Output::Terminal, 3, 30,
                          std::chrono::hours(1));
        ProgressLine quiet(other.Stream(), ProgressLine::Output::NotTerminal, 3, 30,
                           std::chrono::hours(1));
        for (ProgressLine* progress : {&line, &quiet}) {
            progress->Show(1, 10);
            // Within the interval: left out unless asked for.
            progress->Show(2, 15);
            progress->Show(3, 30, ProgressLine::When::Always);
        }
    }
    // The closing newline comes from the destructors at the end of the inner scope. That is why
    // the text is read only after that scope.
    EXPECT_EQ(terminal.Text(), "\rRestoring: 1 of 3 entries, 10 of 30 bytes"
                               "\rRestoring: 3 of 3 entries, 30 of 30 bytes\n");
    EXPECT_EQ(other.Text(), "");
}

TEST(ProgressLine, NothingShownMeansNoLineEnd) {
    Captured terminal;
    { ProgressLine line(terminal.Stream(), ProgressLine::Output::Terminal, 0, 0); }
    EXPECT_EQ(terminal.Text(), "");
}

} // namespace
