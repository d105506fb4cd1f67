#include "qx/dsc/osdep/KillProcess.h"

#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

TEST(KillProcessTest, KillsWithSigkillAndAcceptsAGoneProcess) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGTERM shows that nothing gentler than SIGKILL is sent.
        std::signal(SIGTERM, SIG_IGN);
        ::pause();
        ::_exit(0);
    }
    KillProcess(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Reaped and gone: no such process counts as success.
    EXPECT_NO_THROW(KillProcess(pid));
}

TEST(KillProcessTest, RefusesGroupAndBroadcastIds) {
    for (std::int32_t pid : {0, -1, -::getpgrp()}) {
        SCOPED_TRACE(pid);
        try {
            KillProcess(pid);
            ADD_FAILURE() << "no exception";
        } catch (const exception::InvalidArgument& e) {
            EXPECT_STREQ(e.File(), "qx/dsc/osdep/KillProcess.cpp");
        }
    }
}

} // namespace
} // namespace qx::dsc::osdep
