#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using e2e::Result;
using e2e::Sandbox;
using e2e::User;

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override { E2E_REQUIRE_SANDBOX(); }

    Result Shell(const std::string& script, const std::string& input = "", User user = User::Root) {
        return box.RunInside({"sh", "-c", script}, input, user);
    }

    Sandbox box;
};

TEST_F(SandboxTest, WritesLandInTheUpperDirectoriesNotOnTheRealSystem) {
    // The pid in the name keeps parallel runs and leftover host files from colliding, so the host
    // check below concerns only this run.
    const std::string name = "/etc/resetqxconfig-sandbox-test-" + std::to_string(getpid());
    const Result r = Shell("echo hello >" + name + " && cat " + name +
                           " && mkdir -p /var/tmp/d && echo x >/var/tmp/d/f" +
                           " && echo y >/usr/share/resetqxconfig-sandbox-test");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("hello\n", r.out);
    EXPECT_EQ("hello\n", box.Read(name));
    EXPECT_EQ("x\n", box.Read("/var/tmp/d/f"));
    EXPECT_TRUE(box.Exists("/usr/share/resetqxconfig-sandbox-test"));
    // These checks look at the host file system directly to show that nothing escaped the
    // namespace.
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(std::filesystem::exists("/var/tmp/d/f"));
    EXPECT_FALSE(std::filesystem::exists("/usr/share/resetqxconfig-sandbox-test"));
}

TEST_F(SandboxTest, WritesElsewhereOnTheRootFileSystemFail) {
    const std::string name = "/usr/lib/resetqxconfig-sandbox-test-" + std::to_string(getpid());
    const Result r = Shell("touch " + name);
    EXPECT_NE(0, r.status);
    // The check depends on the EROFS message text that touch prints.
    EXPECT_NE(std::string::npos, r.err.find("Read-only file system")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(SandboxTest, PlacedFilesAreSeenInsideAndRemovalsShowAsAbsent) {
    box.PutFile("/usr/share/qx-resetqxconfig/a.ini", "[Services]\ns1=a.service\n");
    box.PutFile("/var/local/tarvane/zrs/Data/store.bin", "data", 0600);
    box.PutDirectory("/var/local/tarvane/zrs/DataDictionaries");
    const Result r = Shell(
        "cat /usr/share/qx-resetqxconfig/a.ini && stat -c %a /var/local/tarvane/zrs/Data/store.bin"
        " && test -d /var/local/tarvane/zrs/DataDictionaries && test -r /etc/passwd"
        " && rm -r /var/local/tarvane/zrs/Data");
    ASSERT_EQ(0, r.status) << r.err;
    // The output is cat's content followed by stat's octal mode line, "600" from the 0600 given to
    // PutFile.
    EXPECT_EQ("[Services]\ns1=a.service\n600\n", r.out);
    EXPECT_FALSE(box.Exists("/var/local/tarvane/zrs/Data/store.bin"));
    EXPECT_FALSE(box.Exists("/var/local/tarvane/zrs/Data"));
    EXPECT_TRUE(box.Exists("/var/local/tarvane/zrs/DataDictionaries"));
    EXPECT_THROW(box.Read("/var/local/tarvane/zrs/Data/store.bin"), std::runtime_error);
    // /home is not an overlaid root, and the Upper path contains "..", so both throw even though
    // it starts with "/etc".
    EXPECT_THROW(box.PutFile("/home/x", ""), std::invalid_argument);
    EXPECT_THROW(box.Upper("/etc/../root/x"), std::invalid_argument);
}

TEST_F(SandboxTest, StandInsRecordCallsAndAnswerAsConfigured) {
    box.SetEnabled("qxzrssvr.service");
    box.SetActive("a.service");
    box.SetStopExit("b.service", 5);
    box.SetSystemctlExit("daemon-reload", 4);
    box.SetRebootExit(1);

    struct Case {
        std::string command;
        std::string out;
        int status;
    };
    // Answers follow the settings above: an unlisted unit is disabled (1) and an inactive one
    // gives 3; -q suppresses output; the stop of b.service gives 5 and daemon-reload 4; reboot
    // gives 1 as set; killall keeps its default of 1.
    const Case cases[] = {
        {"systemctl is-enabled qxzrssvr.service", "enabled\n", 0},
        {"systemctl is-enabled a.service", "disabled\n", 1},
        {"systemctl is-enabled -q qxzrssvr.service", "", 0},
        {"systemctl is-active a.service", "active\n", 0},
        {"systemctl is-active -q qxzrssvr.service", "", 3},
        {"systemctl stop a.service", "", 0},
        {"systemctl stop b.service", "", 5},
        {"systemctl enable -q reset-qx-config-init.service", "", 0},
        {"systemctl disable reset-qx-config-init.service", "", 0},
        {"systemctl daemon-reload", "", 4},
        {"reboot", "", 1},
        {"killall -qw QXDravell.exe", "", 1},
    };
    std::string expectedCalls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = Shell(c.command);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        expectedCalls += c.command + "\n";
    }
    // Every command is logged in order, including those that fail.
    EXPECT_EQ(expectedCalls, box.Calls());

    box.ClearCalls();
    box.SetRebootExit(0);
    box.SetKillallExit(0);
    const Result r = Shell(
        "reboot && killall x && command -v systemctl && command -v reboot && command -v killall");
    EXPECT_EQ(0, r.status) << r.err;
    const std::string stubs = (box.Directory() / "stubs").string();
    EXPECT_EQ(stubs + "/systemctl\n" + stubs + "/reboot\n" + stubs + "/killall\n", r.out);
    EXPECT_EQ("reboot\nkillall x\n", box.Calls());
}

TEST_F(SandboxTest, HookRunsInsideBetweenCallAndAnswer) {
    box.SetActive("a.service");
    // A stop that makes the unit inactive, and a trace of the hook inside the namespace.
    box.SetHook("echo \"hook: $*\"\n"
                "if [[ $1 == systemctl && $2 == stop ]]; then\n"
                "  : >\"$SANDBOX_DIR/state/active\"\n"
                "  touch /var/tmp/stopped\n"
                "fi\n");
    const Result r = Shell("systemctl is-active a.service; systemctl stop a.service; "
                           "systemctl is-active a.service; exit 0");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("active\ninactive\n", r.out);
    EXPECT_EQ("hook: systemctl is-active a.service\nhook: systemctl stop a.service\n"
              "hook: systemctl is-active a.service\n",
              r.err);
    EXPECT_TRUE(box.Exists("/var/tmp/stopped"));
}

TEST_F(SandboxTest, UnprivilegedUserIsNotRoot) {
    const Result r =
        Shell("id -u; id -g; touch /etc/x 2>/dev/null && echo wrote; exit 0", "", User::Nobody);
    EXPECT_EQ(0, r.status) << r.err;
    // 65534 is nobody's user and group id; the touch fails quietly, so "wrote" never appears.
    EXPECT_EQ("65534\n65534\n", r.out);
    EXPECT_FALSE(box.Exists("/etc/x"));

    const Result root = Shell("id -u");
    EXPECT_EQ("0\n", root.out);
}

TEST_F(SandboxTest, StandardStreamsStatusAndEnvironmentPass) {
    // TZ overrides a default setting, while EXTRA adds a new one.
    const Result r = box.RunInside(
        {"sh", "-c", "read a; read b; echo \"$a-$b-$EXTRA-$TZ\"; echo oops >&2; exit 7"}, "y\nn\n",
        User::Root, {"EXTRA=set", "TZ=Europe/Paris"});
    EXPECT_EQ(7, r.status);
    EXPECT_EQ("y-n-set-Europe/Paris\n", r.out);
    EXPECT_EQ("oops\n", r.err);

    // The default stdin is empty, so cat reads end of file at once and prints nothing.
    const Result empty = box.RunInside({"cat"});
    EXPECT_EQ(0, empty.status);
    EXPECT_EQ("", empty.out);
}

TEST_F(SandboxTest, HiddenProgramIsNotOnPath) {
    // This precondition ensures a later failure means hiding worked, not that rm was missing all
    // along.
    ASSERT_EQ(0, Shell("command -v rm").status);
    box.HideProgram("rm");
    const Result r = Shell("command -v rm");
    EXPECT_NE(0, r.status);
    EXPECT_EQ("", r.out);
}

TEST_F(SandboxTest, RunawayCommandIsKilledAtTheTimeout) {
    box.SetTimeout(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    const Result r = Shell("sleep 30");
    EXPECT_EQ(-1, r.status);
    // The bound is loose but far below the 30-second sleep, which shows the timeout cut the run
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace
