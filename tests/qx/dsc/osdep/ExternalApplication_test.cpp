/*
 * Tests the process launcher by spawning a helper child whose arguments pick its behaviour: exit
 * with a code, raise a signal, sleep, or write a report. Each test then checks exit codes,
 * argument splitting, the working directory and the object's states. The fixture gives every test
 * a fresh temporary directory and passes the report file's path to the child through an inherited
 * environment variable. Several tests loop over both fork modes. The fixture checks before and
 * after each test that no child is left running or unreaped. Small subclasses and a signal sender
 * exercise the child hook, the reset hook and interrupted waits.
 */
#include "qx/dsc/osdep/ExternalApplication.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {
namespace {

using exception::InvalidArgument;
using exception::InvalidOperation;
using exception::NonexistentException;
using exception::Timeout;

// Widens byte by byte, so each char becomes one wchar_t; this is faithful only for ASCII, which
// all paths and arguments here are.
WString Wide(const std::string& text) {
    std::wstring wide(text.begin(), text.end());
    return WString(wide.c_str());
}

// Path to the helper child, fixed when the tests are built; most tests run this program.
const WString kChild = Wide(QX_TEST_CHILD_PATH);

// Builds the argument-vector form that Start and Run accept, as opposed to the single
// blank-separated string.
std::vector<WString> Args(std::initializer_list<const char*> items) {
    std::vector<WString> result;
    for (const char* item : items) {
        result.push_back(Wide(item));
    }
    return result;
}

// True when this process has no child left, running or zombie.
bool NoChildLeft() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while children still run and a pid when it reaps a zombie;
    // only -1 with ECHILD means none exist. A zombie found here is reaped as a side effect.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A temporary directory that receives the children's reports; the children find the report file
// through the environment, which they inherit.
class ExternalApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's
        // name.
        char pattern[] = "/tmp/qx-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        char resolved[PATH_MAX];
        // Resolving symlinks makes dir_ comparable with the working directory the child reports,
        // which comes back fully resolved.
        ASSERT_NE(::realpath(pattern, resolved), nullptr);
        dir_ = resolved;
        reportPath_ = dir_ + "/report";
        // Overwrites any value left by an earlier test, so each child writes into this test's
        // directory.
        ASSERT_EQ(::setenv("QX_TEST_CHILD_REPORT", reportPath_.c_str(), 1), 0);
        ASSERT_TRUE(NoChildLeft()) << "an earlier test left a child behind";
    }
    void TearDown() override {
        ::unsetenv("QX_TEST_CHILD_REPORT");
        // The report must go before rmdir, which fails on a non-empty directory; any other
        // leftover file makes the check below fail.
        std::remove(reportPath_.c_str());
        EXPECT_EQ(::rmdir(dir_.c_str()), 0) << "the test left files in " << dir_;
        EXPECT_TRUE(NoChildLeft()) << "a child was left running or unreaped";
    }
    // The lines the child wrote: its working directory, then its argv.
    std::vector<std::string> Report() const {
        std::vector<std::string> lines;
        // A missing report opens as a failed stream, so the result is simply empty.
        std::ifstream in(reportPath_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    bool ReportExists() const { return ::access(reportPath_.c_str(), F_OK) == 0; }

    std::string dir_;
    std::string reportPath_;
};

// Vfork comes first; it is also the default mode.
const ExternalApplication::ForkMode kModes[] = {ExternalApplication::Vfork,
                                                ExternalApplication::Fork};

// Signals show up as the negated signal number, so SIGTERM gives -15. A program that cannot be
// executed gives 1, whether it is an absolute path or a bare name searched on PATH.
TEST_F(ExternalApplicationTest, ExitCodesAndSignals) {
    struct Case {
        const wchar_t* program;
        const wchar_t* arguments;
        std::int32_t expected;
    };
    const Case cases[] = {
        // No arguments: argv holds the program alone, which the child answers with 100.
        {nullptr, L"", 100},
        {nullptr, L"exit 0", 0},
        {nullptr, L"exit 3", 3},
        {nullptr, L"exit 255", 255},
        {nullptr, L"signal 15", -15},
        {nullptr, L"signal 9", -9},
        {L"/nonexistent/qx-no-such-program", L"", 1},
        {L"qx-no-such-program-on-path", L"exit 0", 1},
    };
    for (ExternalApplication::ForkMode mode : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "mode " << mode << ": " << (c.program ? "other" : "child") << " "
                         << std::wstring(c.arguments));
            CommandLineApplication app(WString(), mode);
            // A null program in the table stands for the helper child.
            EXPECT_EQ(app.Run(c.program ? WString(c.program) : kChild, WString(c.arguments)),
                      c.expected);
            EXPECT_EQ(app.GetState(), ExternalApplication::Finished);
        }
    }
}

// With no program given, the first list entry is searched on PATH and also becomes argv[0]; the
// helper's directory is put in front of PATH so that entry is found.
TEST_F(ExternalApplicationTest, EmptyProgramTakesTheFirstListEntryFromPath) {
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ASSERT_EQ(::setenv("PATH", (std::string(QX_TEST_CHILD_DIR) + ":" + savedPath).c_str(), 1), 0);
    CommandLineApplication app;
    const std::int32_t code =
        app.Run(WString(), Args({QX_TEST_CHILD_NAME, "report", "is-enabled", "-q", "x.service"}));
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(code, 0);
    std::vector<std::string> report = Report();
    ASSERT_FALSE(report.empty());
    // Drops the working-directory line, leaving only argv.
    report.erase(report.begin());
    EXPECT_EQ(report, (std::vector<std::string>{QX_TEST_CHILD_NAME, "report", "is-enabled", "-q",
                                                "x.service"}));
}

// Spaces, tabs and newlines all separate arguments, and runs of them collapse. Quotes are kept
// literally, so "a b" becomes two arguments. argv[0] is the program path as given.
TEST_F(ExternalApplicationTest, ArgumentStringIsSplitAtBlanksWithoutQuoting) {
    struct Case {
        const wchar_t* arguments;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {L"report", {QX_TEST_CHILD_PATH, "report"}},
        {L"  report  a\t b\n", {QX_TEST_CHILD_PATH, "report", "a", "b"}},
        {L"report \"a b\"", {QX_TEST_CHILD_PATH, "report", "\"a", "b\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.arguments)));
        CommandLineApplication app;
        EXPECT_EQ(app.Run(kChild, WString(c.arguments)), 0);
        std::vector<std::string> report = Report();
        ASSERT_FALSE(report.empty());
        report.erase(report.begin());
        EXPECT_EQ(report, c.argv);
    }
}

// Passing dir_ as the working directory must make the child report exactly that path in both
// modes.
TEST_F(ExternalApplicationTest, ChildStartsInTheWorkingDirectory) {
    for (ExternalApplication::ForkMode mode : kModes) {
        SCOPED_TRACE(mode);
        CommandLineApplication app(Wide(dir_), mode);
        EXPECT_EQ(app.Run(kChild, Args({"report"})), 0);
        const std::vector<std::string> report = Report();
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report[0], dir_);
    }
}

// The list holds relative names, a missing path and a regular file. Each must be refused before
// any fork, leaving the object in Starting with no pid.
TEST_F(ExternalApplicationTest, BadWorkingDirectoryCreatesNoChild) {
    const std::string file = dir_ + "/plain-file";
    std::ofstream(file) << "x";
    const std::string directories[] = {"tmp", dir_.substr(1), dir_ + "/missing", file};
    for (const std::string& directory : directories) {
        SCOPED_TRACE(directory);
        {
            CommandLineApplication app(Wide(directory));
            try {
                app.Run(kChild, Args({"report"}));
                ADD_FAILURE() << "no exception";
            } catch (const NonexistentException& e) {
                // The exception records the source file that raised it, which shows the check
                // happens in the launcher itself.
                EXPECT_STREQ(e.File(), "qx/dsc/osdep/ExternalApplication.cpp");
            }
            EXPECT_EQ(app.GetPid(), -1);
            EXPECT_EQ(app.GetState(), ExternalApplication::Starting);
            // Nothing to wait for: true at once, exit code unknown.
            EXPECT_TRUE(app.Wait(-1, false, false));
            EXPECT_EQ(app.GetExitCode(), -1);
        }
        {
            CommandLineApplication app(Wide(directory));
            // The third argument to Start suppresses the exception and reports failure by
            // returning false instead.
            EXPECT_FALSE(app.Start(kChild, Args({"report"}), true));
            EXPECT_EQ(app.GetPid(), -1);
        }
        EXPECT_TRUE(NoChildLeft());
        // No report file shows that the child never ran, not even briefly.
        EXPECT_FALSE(ReportExists());
    }
    std::remove(file.c_str());
}

// After a run the object is Finished; both Run and Start refuse a second command until Reset
// returns it to Idle.
TEST_F(ExternalApplicationTest, SecondRunIsRefusedUntilReset) {
    CommandLineApplication app;
    EXPECT_EQ(app.Run(kChild, WString(L"exit 0")), 0);
    EXPECT_THROW(app.Run(kChild, WString(L"exit 3")), InvalidOperation);
    EXPECT_FALSE(app.Start(kChild, WString(L"exit 3"), true));
    // A refused start must leave the previous exit code untouched.
    EXPECT_EQ(app.GetExitCode(), 0) << "the refused start changed the finished run";
    app.Reset();
    EXPECT_EQ(app.GetState(), ExternalApplication::Idle);
    EXPECT_EQ(app.GetExitCode(), -1);
    EXPECT_EQ(app.GetPid(), -1);
    EXPECT_EQ(app.Run(kChild, WString(L"exit 3")), 3);
}

// A blank-only string splits into no arguments, so it is rejected just like an empty vector, and
// the object stays Idle.
TEST_F(ExternalApplicationTest, EmptyCommandIsRefusedBeforeAnythingStarts) {
    ExternalApplication app;
    EXPECT_THROW(app.Start(WString(), std::vector<WString>{}, false), InvalidArgument);
    EXPECT_THROW(app.Start(WString(), WString(L" \t\n"), false), InvalidArgument);
    EXPECT_FALSE(app.Start(WString(), std::vector<WString>{}, true));
    EXPECT_EQ(app.GetState(), ExternalApplication::Idle);
    EXPECT_EQ(app.GetPid(), -1);
    // The object is still usable.
    ASSERT_TRUE(app.Start(kChild, WString(L"exit 3"), false));
    EXPECT_TRUE(app.Wait(-1, false, false));
    EXPECT_EQ(app.GetExitCode(), 3);
}

// Wait's arguments are the timeout in milliseconds (-1 for unlimited), whether to kill on timeout,
// and whether to suppress exceptions.
TEST_F(ExternalApplicationTest, WaitOnANeverStartedObjectIsInvalid) {
    ExternalApplication app;
    EXPECT_THROW(app.Wait(-1, false, false), InvalidOperation);
    EXPECT_FALSE(app.Wait(0, false, true));
    EXPECT_EQ(app.GetState(), ExternalApplication::Idle);
}

// A timeout without kill only reports failure, either by returning false or by throwing Timeout;
// the child keeps running and the state stays Running.
TEST_F(ExternalApplicationTest, TimeoutsWithoutKillLeaveTheChildRunning) {
    ExternalApplication app;
    ASSERT_TRUE(app.Start(kChild, WString(L"sleep 60000"), false));
    const std::int32_t pid = app.GetPid();
    EXPECT_GT(pid, 0);
    EXPECT_EQ(app.GetState(), ExternalApplication::Running);

    EXPECT_FALSE(app.Wait(0, false, true));
    EXPECT_EQ(app.GetState(), ExternalApplication::Running);
    EXPECT_THROW(app.Wait(0, false, false), Timeout);
    EXPECT_FALSE(app.Wait(250, false, true));
    EXPECT_EQ(app.GetState(), ExternalApplication::Running);
    EXPECT_EQ(app.GetExitCode(), -1);
    // waitpid returning 0 means the child exists and has not changed state.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the child should still run";

    // A later wait with kill ends it; the killed child is reaped and its code stays unknown.
    EXPECT_FALSE(app.Wait(250, true, true));
    EXPECT_EQ(app.GetState(), ExternalApplication::Finished);
    // A killed child has no exit code of its own, so the code stays -1.
    EXPECT_EQ(app.GetExitCode(), -1);
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the killed child was left as a zombie";
    EXPECT_TRUE(app.Wait(0, false, false)) << "a finished run has nothing to wait for";
    EXPECT_EQ(app.GetExitCode(), -1);
}

// Covers both an immediate timeout (0) and a short real one (250 ms); each must kill, reap and
// throw.
TEST_F(ExternalApplicationTest, KillOnTimeoutThrowsTimeoutAndReaps) {
    for (std::int32_t timeout : {0, 250}) {
        SCOPED_TRACE(timeout);
        ExternalApplication app;
        ASSERT_TRUE(app.Start(kChild, WString(L"sleep 60000"), false));
        EXPECT_THROW(app.Wait(timeout, true, false), Timeout);
        EXPECT_EQ(app.GetState(), ExternalApplication::Finished);
        EXPECT_EQ(app.GetExitCode(), -1);
        EXPECT_TRUE(NoChildLeft());
    }
}

// The child sleeps 150 ms, well inside the 60 s limit, so the kill flag never comes into play and
// the normal exit code 0 is kept.
TEST_F(ExternalApplicationTest, LimitedWaitObservesAnEndingChild) {
    ExternalApplication app;
    ASSERT_TRUE(app.Start(kChild, WString(L"sleep 150"), false));
    EXPECT_TRUE(app.Wait(60000, true, false));
    EXPECT_EQ(app.GetState(), ExternalApplication::Finished);
    EXPECT_EQ(app.GetExitCode(), 0);
}

// Written from the signal handler, so it is atomic; the test compares its value before and after a
// wait.
std::atomic<int> interruptions{0};

void CountInterruption(int) {
    interruptions.fetch_add(1, std::memory_order_relaxed);
}

// Sends SIGUSR1 to the constructing thread every 20 ms until it goes. The handler is installed
// without SA_RESTART, so a blocking waitpid fails with EINTR; the old handler returns afterwards.
class Interrupter {
public:
    // Records the constructing thread, so pthread_kill aims the signals at the thread that will
    // call Wait.
    Interrupter() : target_(::pthread_self()) {
        struct sigaction action {};
        action.sa_handler = CountInterruption;
        sigemptyset(&action.sa_mask);
        // A zero sa_flags leaves out SA_RESTART, which is what makes the waiting call fail with
        // EINTR.
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &old_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                ::pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;
    // The sender is stopped and joined before the old handler comes back, so no SIGUSR1 can arrive
    // under the default action, which would end the process.
    ~Interrupter() {
        stop_.store(true);
        thread_.join();
        ::sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The child sleeps 300 ms and then exits with 7. The wait must survive repeated EINTR in both
// throwing and non-throwing modes and still collect that code.
TEST_F(ExternalApplicationTest, UnlimitedWaitGoesOnAfterAnInterruption) {
    for (bool noThrow : {false, true}) {
        SCOPED_TRACE(noThrow ? "noThrow" : "throwing");
        ExternalApplication app;
        ASSERT_TRUE(app.Start(kChild, WString(L"sleep 300 7"), false));
        bool finished = false;
        int during = 0;
        {
            Interrupter interrupter;
            const int before = interruptions.load();
            EXPECT_NO_THROW(finished = app.Wait(-1, false, noThrow));
            during = interruptions.load() - before;
        }
        EXPECT_GT(during, 0) << "no signal arrived while waiting";
        EXPECT_TRUE(finished);
        EXPECT_EQ(app.GetState(), ExternalApplication::Finished);
        EXPECT_EQ(app.GetExitCode(), 7) << "the child's own exit code";
        // Reached only if Wait gave up without reaping.
        if (!finished) {
            // Reap it here, so that the fixture's check of leftover children stays meaningful.
            ::waitpid(app.GetPid(), nullptr, 0);
        }
    }
}

// The test reaps the child behind the object's back, so Wait's own waitpid fails with ECHILD.
TEST_F(ExternalApplicationTest, WaitReportsALostChild) {
    ExternalApplication app;
    ASSERT_TRUE(app.Start(kChild, WString(L"exit 0"), false));
    // Someone else reaps it first.
    ASSERT_EQ(::waitpid(app.GetPid(), nullptr, 0), app.GetPid());
    // With noThrow the failure becomes false; otherwise it surfaces as PosixError carrying ECHILD,
    // and the state stays Running.
    EXPECT_FALSE(app.Wait(-1, false, true));
    try {
        app.Wait(-1, false, false);
        ADD_FAILURE() << "no exception";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.osError(), ECHILD);
    }
    EXPECT_EQ(app.GetState(), ExternalApplication::Running);
}

// Mode 7 matches no fork mode, so creation fails with PosixError before any pid exists.
TEST_F(ExternalApplicationTest, UnknownForkModeFailsTheCreation) {
    ExternalApplication app(static_cast<ExternalApplication::ForkMode>(7));
    EXPECT_THROW(app.Start(kChild, WString(L"exit 0"), false), PosixError);
    EXPECT_EQ(app.GetState(), ExternalApplication::Starting);
    EXPECT_EQ(app.GetPid(), -1);
    ExternalApplication quiet(static_cast<ExternalApplication::ForkMode>(7));
    EXPECT_FALSE(quiet.Start(kChild, WString(L"exit 0"), true));
    // Mode 0 means the default, vfork.
    CommandLineApplication byDefault(WString(), static_cast<ExternalApplication::ForkMode>(0));
    EXPECT_EQ(byDefault.Run(kChild, WString(L"exit 3")), 3);
}

// Records the hooks: the child hook ends the child with its own code, so the exit code shows
// whether it ran.
class HookedApplication : public ExternalApplication {
public:
    using ExternalApplication::ExternalApplication;
    // Counts calls to OnReset that reached this subclass.
    int resets = 0;

protected:
    // _exit ends the child at once, without running the parent's atexit handlers or test-framework
    // cleanup in the child.
    void PrepareChild() override { ::_exit(42); }
    void OnReset() override { ++resets; }
};

// The hook runs in fork mode, giving 42, but is skipped under vfork, where the child's own exit 0
// shows through.
TEST_F(ExternalApplicationTest, ChildHookRunsOnlyAfterFork) {
    struct Case {
        ExternalApplication::ForkMode mode;
        std::int32_t expected;
    };
    for (const Case& c :
         {Case{ExternalApplication::Fork, 42}, Case{ExternalApplication::Vfork, 0}}) {
        SCOPED_TRACE(c.mode);
        HookedApplication app(c.mode);
        EXPECT_EQ(app.resets, 0) << "the constructor's reset reaches only the base hook";
        ASSERT_TRUE(app.Start(kChild, WString(L"exit 0"), false));
        EXPECT_TRUE(app.Wait(-1, false, false));
        EXPECT_EQ(app.GetExitCode(), c.expected);
        app.Reset();
        EXPECT_EQ(app.resets, 1);
    }
}

class ThrowingHookApplication : public ExternalApplication {
public:
    // Forces fork mode, the mode in which the test shows the child hook running.
    ThrowingHookApplication() : ExternalApplication(Fork) {}

protected:
    // Throws inside the forked child, before the program is executed.
    void PrepareChild() override { throw std::runtime_error("hook failed"); }
};

TEST_F(ExternalApplicationTest, ThrowingChildHookEndsOnlyTheChild) {
    ThrowingHookApplication app;
    const pid_t parent = ::getpid();
    bool started = false;
    try {
        // If the exception escaped, both processes would come out of Start; the catch below tells
        // them apart by pid.
        started = app.Start(kChild, WString(L"exit 0"), false);
    } catch (...) {
        // Only an escaped child gets here; end it with a code the parent can tell apart.
        if (::getpid() != parent) {
            ::_exit(77);
        }
        // In the parent, any exception is rethrown so the test fails normally.
        throw;
    }
    ASSERT_TRUE(started);
    EXPECT_TRUE(app.Wait(-1, false, false));
    // An exit code of 1 rather than 77 shows the launcher caught the hook's exception inside the
    // child and ended it there.
    EXPECT_EQ(app.GetExitCode(), 1);
}

} // namespace
} // namespace qx::dsc::osdep
