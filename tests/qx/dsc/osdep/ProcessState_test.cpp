/*
 * Tests that WidenFileCreationMask ORs bits into the umask, e.g. 0002 with 022 gives 0022, and
 * 0077 with 022 stays 0077. ScopedFileCreationMask sets the mask only for its lifetime and then
 * restores the widened mask.
 */
#include "qx/dsc/osdep/ProcessState.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qx::dsc::osdep {
namespace {

mode_t CurrentMask() {
    // umask can only be read by setting it, so it is set to 0 and then put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(ProcessStateTest, TheMaskIsWidenedOrSetForAWhileAndPutBack) {
    struct Case {
        mode_t before;
        std::uint32_t added;
        mode_t after;
    };
    const Case cases[] = {
        {0002, 022, 0022},
        {0077, 022, 0077},
        {0000, 022, 0022},
        {0027, 0, 0027},
    };
    // The test's own umask is saved here and restored after all cases.
    const mode_t original = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before << " + " << c.added);
        ::umask(c.before);
        WidenFileCreationMask(c.added);
        EXPECT_EQ(CurrentMask(), c.after);
        {
            const ScopedFileCreationMask scoped(077);
            EXPECT_EQ(CurrentMask(), 077u);
        }
        EXPECT_EQ(CurrentMask(), c.after);
    }
    ::umask(original);
}

} // namespace
} // namespace qx::dsc::osdep
