// The boot-time script and unit: written safely, quoted exactly, and run for real in the sandbox.
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char kScript[] = "/var/tmp/reset-qx-config-reboot-script";
const char kUnit[] = "/etc/systemd/system/reset-qx-config-init.service";

const char kClosingLines[] = "systemctl disable reset-qx-config-init.service\n"
                             "rm -f /etc/systemd/system/reset-qx-config-init.service\n"
                             "rm -f /var/tmp/reset-qx-config-reboot-script\n";

std::string Unit(const std::string& before) {
    return "[Unit]\nDescription = Run script on Reboot\n" + before +
           "[Service]\nType=oneshot\nExecStart=/bin/bash /var/tmp/reset-qx-config-reboot-script\n"
           "[Install]\nWantedBy=multi-user.target";
}

e2e::Result Schedule(e2e::Sandbox& sandbox, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{SCHEDULE_DELETION_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return sandbox.RunInside(command);
}

TEST(BootTimeDeletion, NothingScheduledGivesFourLinesAndNoBefore) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const e2e::Result result = Schedule(sandbox, {});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sandbox.Read(kScript), std::string("#!/bin/bash\n") + kClosingLines);
    EXPECT_EQ(sandbox.Read(kUnit), Unit(""));
    struct stat info {};
    ASSERT_EQ(lstat(sandbox.Upper(kScript).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0100u);
    EXPECT_EQ(sandbox.Calls(), "systemctl enable -q reset-qx-config-init.service\n");
}

TEST(BootTimeDeletion, ServicesInOrderWithDuplicates) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const e2e::Result result = Schedule(
        sandbox, {"--service", "a.service", "--service", "b.service", "--service", "a.service"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sandbox.Read(kUnit), Unit("Before=a.service b.service a.service \n"));
}

// Paths that bash would read differently without quoting, and ordinary ones.
const std::vector<std::string> kAwkwardPaths = {
    "/var/local/tarvane/zrs/Data/",
    "/var/local/tarvane/with blank.conf",
    "/var/local/tarvane/quote\"d.conf",
    "/var/local/tarvane/$(touch /var/tmp/pwned).conf",
    "/var/local/tarvane/`touch /var/tmp/pwned2`.conf",
    "/var/local/tarvane/dollar$NOSUCHVAR.conf",
    "/var/local/tarvane/trailing\\",
};

TEST(BootTimeDeletion, PathsAreQuotedSoBashReadsThemLiterally) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    ASSERT_EQ(Schedule(sandbox, kAwkwardPaths).status, 0);
    const std::string expected = std::string("#!/bin/bash\n") +
                                 "rm -rf \"/var/local/tarvane/zrs/Data/\"\n"
                                 "rm -rf \"/var/local/tarvane/with blank.conf\"\n"
                                 "rm -rf \"/var/local/tarvane/quote\\\"d.conf\"\n"
                                 "rm -rf \"/var/local/tarvane/\\$(touch /var/tmp/pwned).conf\"\n"
                                 "rm -rf \"/var/local/tarvane/\\`touch /var/tmp/pwned2\\`.conf\"\n"
                                 "rm -rf \"/var/local/tarvane/dollar\\$NOSUCHVAR.conf\"\n"
                                 "rm -rf \"/var/local/tarvane/trailing\\\\\"\n" +
                                 kClosingLines;
    EXPECT_EQ(sandbox.Read(kScript), expected);
}

TEST(BootTimeDeletion, ScriptRunAtBootRemovesExactlyTheScheduledPaths) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/store.db", "data");
    sandbox.PutFile("/var/local/tarvane/zrs/Data/.hidden", "data");
    for (size_t i = 1; i < kAwkwardPaths.size(); ++i) {
        sandbox.PutFile(kAwkwardPaths[i], "x");
    }
    // Neighbours that a misquoted line would hit.
    const std::vector<std::string> keep = {"/var/local/tarvane/zrs/DataDictionaries/dict",
                                           "/var/local/tarvane/with",
                                           "/var/local/tarvane/blank.conf",
                                           "/var/local/tarvane/trailing",
                                           "/var/local/tarvane/quote",
                                           "/var/local/tarvane/dollar.conf"};
    for (const std::string& path : keep) {
        sandbox.PutFile(path, "keep");
    }
    ASSERT_EQ(Schedule(sandbox, kAwkwardPaths).status, 0);
    sandbox.ClearCalls();

    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    EXPECT_EQ(boot.status, 0) << boot.err;
    for (const std::string& path : kAwkwardPaths) {
        EXPECT_FALSE(sandbox.Exists(path)) << path;
    }
    for (const std::string& path : keep) {
        EXPECT_TRUE(sandbox.Exists(path)) << path;
    }
    EXPECT_FALSE(sandbox.Exists("/var/tmp/pwned"));
    EXPECT_FALSE(sandbox.Exists("/var/tmp/pwned2"));
    EXPECT_FALSE(sandbox.Exists(kScript)) << "the script removes itself";
    EXPECT_FALSE(sandbox.Exists(kUnit)) << "the script removes the unit";
    EXPECT_EQ(sandbox.Calls(), "systemctl disable reset-qx-config-init.service\n");
}

TEST(BootTimeDeletion, APlantedLinkOrForeignFileNeverBecomesTheScript) {
    E2E_REQUIRE_SANDBOX();
    {
        e2e::Sandbox sandbox;
        sandbox.PutFile("/etc/precious.conf", "precious\n");
        const auto link = sandbox.Upper(kScript);
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink("/etc/precious.conf", link);
        ASSERT_EQ(Schedule(sandbox, {"/var/local/tarvane/x"}).status, 0);
        EXPECT_FALSE(std::filesystem::is_symlink(sandbox.Upper(kScript)));
        EXPECT_EQ(sandbox.Read("/etc/precious.conf"), "precious\n");
        EXPECT_EQ(sandbox.Read(kScript).rfind("#!/bin/bash\nrm -rf \"/var/local/tarvane/x\"\n", 0),
                  0u);
    }
    {
        e2e::Sandbox sandbox;
        sandbox.PutFile(kScript, "#!/bin/bash\nrm -rf /etc\n", 0777);
        ASSERT_EQ(chown(sandbox.Upper(kScript).c_str(), 65534, 65534), 0);
        ASSERT_EQ(Schedule(sandbox, {}).status, 0);
        struct stat info {};
        ASSERT_EQ(lstat(sandbox.Upper(kScript).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0100u);
        EXPECT_EQ(sandbox.Read(kScript), std::string("#!/bin/bash\n") + kClosingLines);
    }
}

TEST(BootTimeDeletion, UnitPassesSystemdVerification) {
    E2E_REQUIRE_SANDBOX();
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "*** systemd-analyze is not installed ***";
    }
    e2e::Sandbox sandbox;
    // With a "Before=" line, whose trailing blank must not upset the parser.
    ASSERT_EQ(
        Schedule(sandbox, {"--service", "qxacqd.service", "--service", "qxzrssvr.service"}).status,
        0);
    char pattern[] = "/tmp/unit_verify.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path copy =
        std::filesystem::path(pattern) / "reset-qx-config-init.service";
    std::filesystem::copy_file(sandbox.Upper(kUnit), copy);
    const std::string command =
        "systemd-analyze verify '" + copy.string() + "' 2>'" + pattern + "/err' >/dev/null";
    const int status = std::system(command.c_str());
    std::string errors;
    if (FILE* err = std::fopen((std::string(pattern) + "/err").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, err)) {
            errors += buffer;
        }
        std::fclose(err);
    }
    std::filesystem::remove_all(pattern);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
}

} // namespace
