/*
 * Tests WaitForExit against the helper child program. An ended child reports its exit code, and a
 * child that outlasts the limit makes the call return false yet still ends up finished and reaped.
 * The second test interrupts the wait with a caught signal and expects it to keep waiting until
 * the child exits.
 */
#include "qx/dsc/osdep/WaitForExit.h"

#include "qx/dsc/osdep/ExternalApplication.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {
namespace {

// Each byte becomes one wide character.
WString Wide(const std::string& text) {
    std::wstring wide(text.begin(), text.end());
    return WString(wide.c_str());
}

std::vector<WString> Args(std::initializer_list<const char*> items) {
    std::vector<WString> result;
    for (const char* item : items) {
        result.push_back(Wide(item));
    }
    return result;
}

// waitpid on any child fails with ECHILD only when the process has no children left, so this shows
// the child was reaped.
bool NoChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

void Ignore(int) {}

TEST(WaitForExitTest, AnEndedChildGivesItsCodeAndOneThatOutrunsTheLimitIsKilled) {
    struct Case {
        std::vector<const char*> arguments;
        std::int32_t limit;
        bool ended;
        std::int32_t exitCode;
    };
    const Case cases[] = {
        {{"exit", "0"}, 10000, true, 0},
        {{"exit", "3"}, 10000, true, 3},
        {{"sleep", "100", "4"}, 10000, true, 4},
        {{"sleep", "30000"}, 100, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.arguments[0]) + " " + c.arguments[1]);
        CommandLineApplication child;
        // The program path goes in as the first argument and the first Start parameter is left
        // empty.
        std::vector<WString> arguments{Wide(QX_TEST_CHILD_PATH)};
        for (const char* argument : c.arguments) {
            arguments.push_back(Wide(argument));
        }
        ASSERT_TRUE(child.Start(WString(), arguments, true));
        EXPECT_EQ(WaitForExit(child, c.limit), c.ended);
        EXPECT_EQ(child.GetState(), ExternalApplication::Finished);
        if (c.ended) {
            EXPECT_EQ(child.GetExitCode(), c.exitCode);
        }
        EXPECT_TRUE(NoChildLeft()) << "the child is reaped, also when killed";
    }
}

TEST(WaitForExitTest, ACaughtSignalDoesNotEndTheWait) {
    // A handler without SA_RESTART interrupts the wait with EINTR.
    struct sigaction action {};
    action.sa_handler = Ignore;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    CommandLineApplication child;
    ASSERT_TRUE(child.Start(Wide(QX_TEST_CHILD_PATH), Args({"sleep", "300", "5"}), true));
    const pthread_t waiter = ::pthread_self();
    // pthread_kill aims the signal at the waiting thread itself. The 50 ms delay lands it during
    // the child's 300 ms sleep.
    std::thread signaller([waiter] {
        ::usleep(50 * 1000);
        ::pthread_kill(waiter, SIGUSR1);
    });
    const bool ended = WaitForExit(child, 10000);
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ended);
    EXPECT_EQ(child.GetExitCode(), 5);
}

} // namespace
} // namespace qx::dsc::osdep
