/*
 * Checks that FormatLine formats wide printf-style text into a WString, and that output longer
 * than the given capacity is cut to capacity - 1 characters.
 */
#include "app/FormatLine.h"

#include <gtest/gtest.h>

#include <string>

using qx::dsc::WString;

namespace {

TEST(FormatLineTest, FormatsLikeWidePrintf) {
    const WString line =
        FormatLine(512, L"Failed stopping service %ls with error code %d\n", L"a.service", 5);
    EXPECT_EQ(line.CompareExact(WString(L"Failed stopping service a.service with error code 5\n")),
              0);
}

// Both capacities are shorter than the 602 characters the text would need. For 128 the result is
// "x " followed by 125 'n's, and the trailing " y\n" is lost.
TEST(FormatLineTest, TooLongTextIsCutToTheBuffer) {
    const std::wstring name(600, L'n');
    for (std::size_t capacity : {std::size_t{128}, std::size_t{512}}) {
        SCOPED_TRACE(capacity);
        const WString line = FormatLine(capacity, L"x %ls y\n", name.c_str());
        ASSERT_EQ(line.Size(), capacity - 1);
        EXPECT_EQ(std::wstring(line.Data(), line.Size()), (L"x " + name).substr(0, capacity - 1));
    }
}

} // namespace
