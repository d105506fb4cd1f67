/*
 * Checks HumanSize against a table. Counts below 1024 are shown in bytes; larger counts are shown
 * in the largest unit whose value stays below 1024, with one decimal. A value that would round to
 * 1024 moves up to the next unit, and the table goes up to the largest 64-bit value.
 */
#include "app/DisplayText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(HumanSize, BytesThenWholeTenthsOfTheLargestUnitBelow1024) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        // Rounded up into the next unit, never "1024.0 KiB".
        {1048575, "1.0 MiB"},
        {1048576, "1.0 MiB"},
        {1048576 * 40 + 104858, "40.1 MiB"},
        {std::uint64_t{1} << 30, "1.0 GiB"},
        {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(HumanSize(c.bytes), c.text);
    }
}

} // namespace
