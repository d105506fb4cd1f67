// One pending reset, complete or absent: what a declined, a second, an interrupted or a failing
// run leaves of the boot-time cleanup, and how long a hanging systemctl may hold the run.
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace e2e::paths;

namespace fs = std::filesystem;

// PutPendingReset writes these texts and ExpectPendingResetIntact compares them byte for byte. A
// run that rewrote the pending reset would lose the word "earlier", and
// AnAcceptedRunReplacesItAsAWhole checks for exactly that.
const char kEarlierScript[] = "#!/bin/bash\necho an earlier run's pending reset\n";
const char kEarlierUnit[] = "[Unit]\nDescription = an earlier run's unit\n";
// The tail the console must end with after a signal: a blank line, then the message between the
// ANSI escapes that switch to red and back.
const char kInterrupted[] = "\n\033[31mThe Kelmant Utility was interrupted.\033[0m\n";

// A configuration naming one existing file, so that a reset has something to schedule. The ini
// sits in kConfigDirectory and the file it names sits at its configured path.
void PutConfiguredFile(e2e::Sandbox& sandbox) {
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "[Calibration]\n");
    sandbox.PutFile(std::string(kConfigDirectory) + "acq.ini",
                    "[Paths]\npath1=/var/local/tarvane/acq/calibration.ini\n");
}

// Leftovers at the very paths the program writes: an executable script (mode 0700) and a unit.
void PutPendingReset(e2e::Sandbox& sandbox) {
    sandbox.PutFile(kScript, kEarlierScript, 0700);
    sandbox.PutFile(kUnit, kEarlierUnit);
}

// The earlier pending reset is there byte for byte.
void ExpectPendingResetIntact(const e2e::Sandbox& sandbox) {
    EXPECT_EQ(sandbox.Read(kScript), kEarlierScript);
    EXPECT_EQ(sandbox.Read(kUnit), kEarlierUnit);
}

// The size test comes first so that the subtraction cannot wrap when `end` is longer than `text`.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each case uses a fresh sandbox and answers "n". A declined question (125), --help (0) and a
// non-root user (1) must all leave the earlier files byte for byte, write no log and make no
// recorded call.
TEST(PendingReset, NothingIsTouchedBeforeTheOperatorSaysYes) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        std::vector<std::string> args;
        e2e::User user;
        int status;
    } cases[] = {
        {"declined", {}, e2e::User::Root, 125},
        {"help", {"--help"}, e2e::User::Root, 0},
        {"not the superuser", {}, e2e::User::Nobody, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutConfiguredFile(sandbox);
        PutPendingReset(sandbox);
        const e2e::Result result = sandbox.Run(c.args, "n\n", c.user);
        EXPECT_EQ(result.status, c.status) << result.err;
        ExpectPendingResetIntact(sandbox);
        EXPECT_FALSE(sandbox.Exists(kLog));
        EXPECT_EQ(sandbox.Calls(), "");
    }
}

// --no-prompt skips the confirmation, so the reset goes ahead. The script must then be rewritten
// as a whole: shebang first, the configured file named, removal of itself and "exit $status" at
// the end, and no trace of the earlier text.
TEST(PendingReset, AnAcceptedRunReplacesItAsAWhole) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutConfiguredFile(sandbox);
    PutPendingReset(sandbox);
    const e2e::Result result = sandbox.Run({"--no-prompt"}, "n\n");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string script = sandbox.Read(kScript);
    EXPECT_EQ(script.rfind("#!/bin/bash\n", 0), 0u) << script;
    EXPECT_NE(script.find("\nif [[ -f "), std::string::npos) << script;
    EXPECT_NE(script.find(" \"/var/local/tarvane/acq/calibration.ini\" "), std::string::npos)
        << script;
    EXPECT_TRUE(EndsWith(script, "rm -f " + std::string(kScript) + "\nexit $status\n")) << script;
    EXPECT_EQ(script.find("earlier"), std::string::npos);
    // rfind(x, 0) == 0 is a prefix test, because rfind only tries a match that starts at position
    // 0.
    EXPECT_EQ(sandbox.Read(kUnit).rfind("[Unit]\nDescription = Run script on Reboot\n", 0), 0u);
    EXPECT_NE(sandbox.Read(kLog).find(
                  "A reset left pending by an earlier run was replaced by this one.\n"),
              std::string::npos);
    // The enable has to be the last recorded call, after the script and unit are in place.
    EXPECT_TRUE(EndsWith(sandbox.Calls(), "systemctl enable -q reset-qx-config-init.service\n"));
}

// A background run holds its question open for three seconds. One second in, a second run with
// --no-prompt starts; "$0" is the program path passed as the last argument. The second run must
// say another run is in progress and end with status 75. The `wait` keeps the shell alive until
// the first run has declined, so nothing is inspected while it still runs.
TEST(PendingReset, ASecondRunWhileOneIsInProgressChangesNothing) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutConfiguredFile(sandbox);
    PutPendingReset(sandbox);
    // The first run waits at its question for three seconds, then reads no and ends.
    const e2e::Result result = sandbox.RunInside(
        {"bash", "-c",
         "(sleep 3 | \"$0\" >/dev/null 2>&1) & sleep 1; \"$0\" --no-prompt </dev/null; "
         "echo \"status=$?\"; wait",
         e2e::Sandbox::ProgramPath()});
    EXPECT_NE(result.out.find("Another run of the Kelmant Utility is in progress. Try again once "
                              "it has finished."),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("status=75\n"), std::string::npos) << result.out;
    ExpectPendingResetIntact(sandbox);
    EXPECT_FALSE(sandbox.Exists(kLog));
    EXPECT_EQ(sandbox.Calls(), "");
}

// The hook line that sends `signal` to the program from inside a stand-in: the stand-in's parent.
std::string SignalProgram(const std::string& signal) {
    // The fourth field of /proc/PID/stat is that process's parent ID. This reads the parent of
    // $PPID into `program` and signals it, one level above the shell running the hook.
    return "read -r _ _ _ program _ </proc/$PPID/stat && kill -" + signal + " \"$program\"";
}

TEST(Interruption, EndsTheRunWithoutInstallingAnything) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        const char* signal;
        bool atArchive; // else at a service stop
        int status;
    } cases[] = {
        {"SIGTERM at a service stop", "TERM", false, 143},
        {"SIGINT at a service stop", "INT", false, 130},
        {"SIGTERM at the archive step", "TERM", true, 143},
        {"SIGINT at the archive step", "INT", true, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutConfiguredFile(sandbox);
        PutPendingReset(sandbox);
        sandbox.PutFile(std::string(kConfigDirectory) + "services.ini",
                        "[Services]\ns1=a.service\ns2=b.service\n");
        sandbox.SetActive("a.service");
        sandbox.SetActive("b.service");
        if (c.atArchive) {
            // A zip that has the program interrupted, then takes its time and does its work.
            sandbox.HideProgram("zip");
            const fs::path zip = sandbox.Directory() / "bin" / "zip";
            std::ofstream(zip) << "#!/bin/bash\nkill -" << c.signal
                               << " $PPID\nsleep 1\nexec /usr/bin/zip \"$@\"\n";
            fs::permissions(zip, fs::perms(0755));
        } else {
            // Only the stop of a.service sends the signal. b.service comes second in services.ini,
            // so any recorded stop of it would show the run went on after the signal.
            sandbox.SetHook("[[ $1 == systemctl && $2 == stop && $3 == a.service ]] && " +
                            SignalProgram(c.signal));
        }
        const e2e::Result result = sandbox.Run({"--no-prompt"}, "y\n");
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(EndsWith(result.out, kInterrupted)) << result.out;
        ExpectPendingResetIntact(sandbox);
        // For TERM the status is 143, so the log must end with "Run interrupted by signal 15.".
        EXPECT_TRUE(EndsWith(sandbox.Read(kLog), std::string("Run interrupted by signal ") +
                                                     std::to_string(c.status - 128) + ".\n"))
            << sandbox.Read(kLog);
        // The service stop in progress ended; no further one was started, nothing enabled.
        EXPECT_EQ(sandbox.Calls().find("systemctl enable"), std::string::npos) << sandbox.Calls();
        // The stop of b.service is checked only in the service-stop cases; in the archive cases
        // every stop had already happened before zip ran.
        if (!c.atArchive) {
            EXPECT_EQ(sandbox.Calls().find("stop b.service"), std::string::npos) << sandbox.Calls();
        }
        // No copy is left behind: nothing of it was scheduled.
        for (const auto& entry :
             fs::directory_iterator(sandbox.Upper("/var/lib/resetqxconfig/ResetConfigs"))) {
            // A directory under ResetConfigs would be a run's copy that survived the interruption;
            // plain files there pass.
            EXPECT_FALSE(entry.is_directory()) << entry.path();
        }
        EXPECT_FALSE(sandbox.Exists("/var/lib/resetqxconfig/.reset-qx-config-reboot-script"));
    }
}

// head closes the pipe after 20 bytes, so the program's later writes to standard output fail. The
// run must still end with status 0, log the manual-reboot choice, and leave the script and unit in
// place. PIPESTATUS[0] is the program's status, not head's.
TEST(Interruption, AConsoleThatGoesAwayDoesNotEndTheRun) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutConfiguredFile(sandbox);
    const e2e::Result result =
        sandbox.RunInside({"bash", "-c",
                           "\"$0\" --no-prompt </dev/null | head -c 20 >/dev/null; "
                           "echo \"status=${PIPESTATUS[0]}\"",
                           e2e::Sandbox::ProgramPath()});
    EXPECT_EQ(result.out, "status=0\n") << result.err;
    EXPECT_TRUE(EndsWith(sandbox.Read(kLog), "User opted for manual reboot.\n"));
    EXPECT_NE(sandbox.Read(kScript).find("calibration.ini"), std::string::npos);
    EXPECT_TRUE(sandbox.Exists(kUnit));
}

// The earlier files are present and enable is made to exit 1. The run must end with status 6,
// remove both the script and the unit rather than leave a half-scheduled reset, and call disable
// for the unit.
TEST(BootTimeCleanup, AFailingEnableLeavesNoPendingReset) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutConfiguredFile(sandbox);
    PutPendingReset(sandbox);
    sandbox.SetSystemctlExit("enable", 1);
    const e2e::Result result = sandbox.Run({"--no-prompt"}, "n\n");
    EXPECT_EQ(result.status, 6) << result.err;
    EXPECT_NE(result.out.find("\033[31mScheduling the reset for the next boot failed!\n"),
              std::string::npos)
        << result.out;
    EXPECT_FALSE(sandbox.Exists(kScript));
    EXPECT_FALSE(sandbox.Exists(kUnit));
    EXPECT_NE(sandbox.Read(kLog).find("Scheduling the reset for the next boot failed: systemctl "
                                      "enable exited with 1.\n"),
              std::string::npos);
    EXPECT_NE(sandbox.Calls().find("systemctl disable -q reset-qx-config-init.service\n"),
              std::string::npos);
}

// The hook keeps the stop of hangs.service sleeping for 20 seconds, while the program gets a
// 2-second limit through RESETQXCONFIG_SYSTEMCTL_TIMEOUT. Finishing in under 12 seconds shows the
// limit ended the wait, and the log reports that ended stop with error code -1.
TEST(ServiceStop, AStopThatNeverReturnsIsEndedAfterTheTimeLimit) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile(std::string(kConfigDirectory) + "services.ini",
                    "[Services]\ns1=hangs.service\ns2=b.service\n");
    sandbox.SetActive("hangs.service");
    sandbox.SetActive("b.service");
    // The stand-in hangs; its output goes nowhere, so that nothing waits for it once it is gone.
    sandbox.SetHook("[[ $2 == stop && $3 == hangs.service ]] && "
                    "{ exec >/dev/null 2>&1 </dev/null; sleep 20; }");
    // Elapsed time is measured on the steady clock, so changes to the wall clock cannot skew it.
    const auto start = std::chrono::steady_clock::now();
    const e2e::Result result =
        sandbox.Run({"--no-prompt"}, "n\n", e2e::User::Root, {"RESETQXCONFIG_SYSTEMCTL_TIMEOUT=2"});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(result.status, 6) << result.err;
    EXPECT_LT(seconds, 12) << "the limit is 2 seconds";
    EXPECT_NE(sandbox.Read(kLog).find("Failed stopping service hangs.service with error code -1\n"),
              std::string::npos)
        << sandbox.Read(kLog);
    EXPECT_NE(sandbox.Calls().find("systemctl stop b.service\n"), std::string::npos)
        << "the run goes on with the next service";
    // The unit still lists both services in Before=, each followed by a blank, the hanging one
    // included.
    EXPECT_NE(sandbox.Read(kUnit).find("Before=hangs.service b.service \n"), std::string::npos);
}

// bash sets SIGCHLD to ignored and then execs the program, which inherits that disposition. The
// stop of a.service must still be read as a success, with no "Failed stopping" logged and status
// 0.
TEST(ServiceStop, AnIgnoredSigchldFromTheCallerChangesNothing) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutConfiguredFile(sandbox);
    sandbox.PutFile(std::string(kConfigDirectory) + "services.ini", "[Services]\ns1=a.service\n");
    sandbox.SetActive("a.service");
    // Ignored signals stay ignored across exec: children would be reaped unseen and every exit
    // code read as a failure.
    const e2e::Result result =
        sandbox.RunInside({"bash", "-c", "trap '' CHLD; exec \"$0\" --no-prompt </dev/null",
                           e2e::Sandbox::ProgramPath()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(sandbox.Calls().find("systemctl stop a.service\n"), std::string::npos);
    EXPECT_EQ(sandbox.Read(kLog).find("Failed stopping"), std::string::npos) << sandbox.Read(kLog);
    EXPECT_NE(sandbox.Read(kUnit).find("Before=a.service \n"), std::string::npos);
}

} // namespace
