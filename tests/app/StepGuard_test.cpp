/*
 * Checks GuardStep, which runs a step that returns a status. A step that returns normally gives
 * its status unchanged and writes nothing to standard error. A step that throws gives
 * StatusFailure and one line on standard error starting with the program name. For a PosixError
 * that line holds the call, the path and the text of errno, followed by the source location of the
 * throw; a standard exception gives only its message.
 */
#include "app/StepGuard.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

namespace osdep = qx::dsc::osdep;

TEST(StepGuardTest, AFailedStepIsStatusFailureAndItsErrorLineNamesTheCallAndThePath) {
    struct Case {
        const char* name;
        std::function<std::int32_t()> step;
        std::string line;
    };
    const Case cases[] = {
        {"a failed call with its path",
         [] {
             // errno is set before the throw because the message text comes from it: EACCES gives
             // "Permission denied".
             errno = EACCES;
             QX_THROW(osdep::PosixError, "mkdir", qx::dsc::NString("/var/lib/x"));
             // Never reached, but it gives the lambda the int return type that std::function
             // needs.
             return 0;
         },
         "resetqxconfig: mkdir /var/lib/x: Permission denied (tests/app/StepGuard_test.cpp:"},
        {"a failed call without one",
         [] {
             errno = ENOENT;
             QX_THROW(osdep::PosixError);
             return 0;
         },
         "resetqxconfig: No such file or directory (tests/app/StepGuard_test.cpp:"},
        {"a standard exception",
         []() -> std::int32_t { throw std::runtime_error("lookup failed"); },
         "resetqxconfig: lookup failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const std::int32_t status = GuardStep(c.step);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, StatusFailure);
        // Only the start of the line is compared, because the line number after the file name
        // changes whenever this source changes.
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST(StepGuardTest, AStepThatEndsWellGivesItsStatusAndSaysNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(GuardStep([] { return -7; }), -7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
