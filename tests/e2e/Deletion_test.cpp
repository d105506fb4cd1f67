// The boot-time script and unit: written safely, quoted exactly, and run for real in the sandbox.
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e::paths;

namespace fs = std::filesystem;

// The lines every script starts with: where its outcome goes, and how.
const char kOpeningLines[] =
    "#!/bin/bash\n"
    "log=\"/var/lib/resetqxconfig/ResetConfigs/ResetHistory.log\"\n"
    "note() { if [[ ! -L $log && ( ! -e $log || -f $log ) ]]; then printf '%s\\n' \"$1\" "
    ">>\"$log\"; fi; }\n"
    "removed=0\n"
    "status=0\n";
// The script ends by disabling and deleting its own unit and then itself, and exits with $status.
// This is why every boot test expects exactly one "systemctl disable" call, and why a refusal
// inside the script fails the unit.
const char kClosingLines[] = "systemctl disable reset-qx-config-init.service\n"
                             "rm -f /etc/systemd/system/reset-qx-config-init.service\n"
                             "rm -f /var/lib/resetqxconfig/reset-qx-config-reboot-script\n"
                             "exit $status\n";
// The script of a run that scheduled nothing.
const std::string kNothingScheduled = std::string(kOpeningLines) +
                                      "note \"Boot-time cleanup finished: $removed removed.\"\n" +
                                      kClosingLines;

// Builds the expected unit text. `before` is either empty or a whole "Before=...\n" line, and
// `mounts` is appended to the RequiresMountsFor line. The text has no newline after WantedBy.
// Unit("") is the unit of a run that names no services: it has no Before line.
std::string Unit(const std::string& before, const std::string& mounts = "") {
    return "[Unit]\nDescription = Run script on Reboot\nDocumentation=man:resetqxconfig(8)\n" +
           before + "RequiresMountsFor=/var/lib/resetqxconfig" + mounts +
           "\n[Service]\nType=oneshot\nExecStart=/bin/bash "
           "/var/lib/resetqxconfig/reset-qx-config-reboot-script\n"
           "[Install]\nWantedBy=multi-user.target";
}

// Reads from the deletion subdirectory of the golden files; a missing file reads as an empty
// string.
std::string ReadGolden(const std::string& name) {
    std::ifstream in(fs::path(E2E_GOLDEN_DIR) / "deletion" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares `actual` with golden/deletion/<name>; E2E_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& actual) {
    const fs::path path = fs::path(E2E_GOLDEN_DIR) / "deletion" / name;
    if (std::getenv("E2E_UPDATE_GOLDEN") != nullptr) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, ReadGolden(name)) << "golden file " << path;
}

// Runs the scheduling tool inside the sandbox, with `arguments` following the tool's path. Unlike
// Run, it names no user.
e2e::Result Schedule(e2e::Sandbox& sandbox, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{SCHEDULE_DELETION_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return sandbox.RunInside(command);
}

// A backup archive for the script to require; its content does not matter.
const char kArchive[] = "/var/lib/resetqxconfig/ResetConfigs/2026_01_01_000000.zip";

void PutArchive(e2e::Sandbox& sandbox) {
    // Mode 0600. The "archive changed" case later rewrites the file with different content and
    // size.
    sandbox.PutFile(kArchive, "an archive of 29 bytes, say.\n", 0600);
}

// An earlier run's pending reset: its script and its unit.
void PutPendingReset(e2e::Sandbox& sandbox) {
    // The leftover of an earlier run. The failure tests check that a failed install removes this
    // too, instead of leaving it to run at the next boot.
    sandbox.PutFile(kScript, "#!/bin/bash\necho earlier run\n", 0700);
    sandbox.PutFile(kUnit, "[Unit]\nDescription = earlier\n");
}

// symlink_status does not follow links, so a link counts as present even when its target is gone.
// Tests use this where a link itself must be absent.
bool Exists(const e2e::Sandbox& sandbox, const std::string& path) {
    return fs::exists(fs::symlink_status(sandbox.Upper(path)));
}

// The start of a run, as the history log has it before the boot.
const char kRunStart[] = "Kelmant Utility started at: 01/01/26 10:00:00\n";

// `path` as the history log shows it: without a trailing "/", a byte that is no UTF-8 as "\xNN".
std::string Shown(std::string path) {
    // Strips one trailing '/' but keeps a lone "/". Only '\xff' is escaped, because it is the only
    // byte in kAwkwardPaths that is not valid UTF-8; the two bytes before it pass unchanged.
    // Example: "/var/local/tarvane/zrs/Data/" is shown as "/var/local/tarvane/zrs/Data".
    // "trailing\\" ends in a backslash, not a slash, so it is left as it is.
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    std::string shown;
    for (const char c : path) {
        if (c == '\xff') {
            shown += "\\xFF";
        } else {
            shown += c;
        }
    }
    return shown;
}

// What --status says afterwards: nothing pending, and how the last run's cleanup ended.
void ExpectStatusSays(e2e::Sandbox& sandbox, const std::string& says) {
    // With nothing pending, --status is expected to exit with 3. The message must follow a line
    // ending in '#' and a blank line.
    const e2e::Result status = sandbox.Run({"--status"}, "");
    EXPECT_EQ(status.status, 3) << status.err;
    EXPECT_NE(status.out.find("#\n\n" + says + "\n"), std::string::npos) << status.out;
}

// With no paths and no archive, the script holds only the opening and closing lines and the final
// note. The unit has no Before line. The tool's only call is enabling the unit.
TEST(BootTimeDeletion, NothingScheduledStillLogsItsOutcomeAndHasNoBefore) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const e2e::Result result = Schedule(sandbox, {});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sandbox.Read(kScript), kNothingScheduled);
    EXPECT_EQ(sandbox.Read(kUnit), Unit(""));
    struct stat info {};
    ASSERT_EQ(lstat(sandbox.Upper(kScript).c_str(), &info), 0);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type,
    // so 0700 also rules out any special bit.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "root's alone";
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(lstat(sandbox.Upper("/var/lib/resetqxconfig").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(sandbox.Calls(), "systemctl enable -q reset-qx-config-init.service\n");
}

TEST(BootTimeDeletion, ServicesInOrderWithDuplicates) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const e2e::Result result = Schedule(
        sandbox, {"--service", "a.service", "--service", "b.service", "--service", "a.service"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Services keep their given order, duplicates included, and each name is followed by a blank,
    // even the last.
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
    "/var/local/tarvane/bytes \xc3\xa9\xff.conf",
};

// Takes the paths by value and puts "--archive" and kArchive in front of them in the copy.
std::vector<std::string> WithArchive(std::vector<std::string> paths) {
    paths.insert(paths.begin(), {"--archive", kArchive});
    return paths;
}

TEST(BootTimeDeletion, PathsAreQuotedSoBashReadsThemLiterally) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchive(sandbox);
    for (const std::string& path : kAwkwardPaths) {
        // The directory entry, whose path ends in '/', gets a file "x" inside it so the directory
        // exists. Every other entry is created as a file itself.
        sandbox.PutFile(path + (path.back() == '/' ? "x" : ""), "x");
    }
    const e2e::Result result = Schedule(sandbox, WithArchive(kAwkwardPaths));
    ASSERT_EQ(result.status, 0) << result.err;
    ExpectGolden("awkward_script.txt", sandbox.Read(kScript));
    ExpectGolden("awkward_unit.txt", sandbox.Read(kUnit));
}

// Actually runs the generated script and checks that each quoted path is removed as one literal
// name. Nothing that a word split, an expansion or a command substitution would reach may be
// touched.
TEST(BootTimeDeletion, ScriptRunAtBootRemovesExactlyTheScheduledPaths) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchive(sandbox);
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
                                           "/var/local/tarvane/dollar.conf",
                                           "/var/local/tarvane/bytes \xc3\xa9?.conf"};
    for (const std::string& path : keep) {
        sandbox.PutFile(path, "keep");
    }
    ASSERT_EQ(Schedule(sandbox, WithArchive(kAwkwardPaths)).status, 0);
    // Seeds the log with a run's start line, so the script's notes must be appended after it and
    // never replace it.
    sandbox.PutFile(kLog, kRunStart);
    // Clears the calls made while scheduling, so that only the script's own calls are compared
    // below.
    sandbox.ClearCalls();

    // Runs the script with bash the same way the unit's ExecStart does.
    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_EQ(boot.err, "");
    std::string log = kRunStart;
    for (const std::string& path : kAwkwardPaths) {
        log += "Boot-time cleanup removed: " + Shown(path) + "\n";
    }
    // Eight, one for each entry of kAwkwardPaths. The log lists them in the order they were
    // scheduled.
    log += "Boot-time cleanup finished: 8 removed.\n";
    EXPECT_EQ(sandbox.Read(kLog), log);
    for (const std::string& path : kAwkwardPaths) {
        EXPECT_FALSE(sandbox.Exists(path)) << path;
    }
    for (const std::string& path : keep) {
        EXPECT_TRUE(sandbox.Exists(path)) << path;
    }
    // These files would exist only if the $(...) or backtick part of a name had been executed.
    EXPECT_FALSE(sandbox.Exists("/var/tmp/pwned"));
    EXPECT_FALSE(sandbox.Exists("/var/tmp/pwned2"));
    EXPECT_FALSE(sandbox.Exists(kScript)) << "the script removes itself";
    EXPECT_FALSE(sandbox.Exists(kUnit)) << "the script removes the unit";
    EXPECT_EQ(sandbox.Calls(), "systemctl disable reset-qx-config-init.service\n");
    ExpectStatusSays(sandbox, "No reset is pending: the reset the last run scheduled was carried "
                              "out at a boot.\n"
                              "   Boot-time cleanup finished: 8 removed.\n");
}

// Changes the tree between scheduling and boot. The store directory is replaced by a link, and so
// is the parent of a configured file. Both scheduled paths must be left alone and reported, and
// the link targets must keep their content. The other three paths are still removed, so the count
// is 3. The script exits 1 because not everything scheduled was done.
TEST(BootTimeDeletion, RemovalNeverGoesThroughALinkThatAppearedAfterTheRun) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchive(sandbox);
    sandbox.PutFile("/var/local/tarvane/zrs/Data/store.db", "data");
    sandbox.PutFile("/var/local/tarvane/zrs/DataDictionaries/dict.xml", "dict");
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "cal");
    sandbox.PutFile("/var/local/tarvane/kept/file.conf", "file");
    // A configured path that is a link is removed as the link it was.
    sandbox.PutFile("/etc/linked/target.conf", "target");
    fs::create_symlink("/etc/linked/target.conf", sandbox.Upper("/var/local/tarvane/link.conf"));
    ASSERT_EQ(Schedule(sandbox, WithArchive({"/var/local/tarvane/zrs/Data/",
                                             "/var/local/tarvane/zrs/DataDictionaries/",
                                             "/var/local/tarvane/acq/calibration.ini",
                                             "/var/local/tarvane/kept/file.conf",
                                             "/var/local/tarvane/link.conf"}))
                  .status,
              0);
    // After the run: a store directory becomes a link, and the parent of a configured file does.
    sandbox.PutFile("/etc/outside/store.db", "outside");
    sandbox.PutFile("/etc/outside2/file.conf", "outside");
    // remove_all and create_symlink act on the sandbox's host path, replacing the directory with a
    // link to a tree outside the configured paths.
    fs::remove_all(sandbox.Upper("/var/local/tarvane/zrs/Data"));
    fs::create_symlink("/etc/outside", sandbox.Upper("/var/local/tarvane/zrs/Data"));
    fs::remove_all(sandbox.Upper("/var/local/tarvane/kept"));
    fs::create_symlink("/etc/outside2", sandbox.Upper("/var/local/tarvane/kept"));
    sandbox.PutFile(kLog, kRunStart);
    sandbox.ClearCalls();

    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    EXPECT_EQ(boot.status, 1) << "something scheduled was not done";
    EXPECT_EQ(boot.err, "reset-qx-config: left alone, it changed since the reset: "
                        "/var/local/tarvane/zrs/Data\n"
                        "reset-qx-config: left alone, it changed since the reset: "
                        "/var/local/tarvane/kept/file.conf\n");
    EXPECT_EQ(sandbox.Read("/etc/outside/store.db"), "outside");
    EXPECT_EQ(sandbox.Read("/etc/outside2/file.conf"), "outside");
    EXPECT_TRUE(fs::is_symlink(sandbox.Upper("/var/local/tarvane/zrs/Data")));
    EXPECT_FALSE(sandbox.Exists("/var/local/tarvane/zrs/DataDictionaries"));
    EXPECT_FALSE(sandbox.Exists("/var/local/tarvane/acq/calibration.ini"));
    // Checked with symlink_status, so the link itself must be gone, not merely its target.
    EXPECT_FALSE(Exists(sandbox, "/var/local/tarvane/link.conf"));
    EXPECT_EQ(sandbox.Read("/etc/linked/target.conf"), "target");
    EXPECT_FALSE(sandbox.Exists(kScript));
    EXPECT_FALSE(sandbox.Exists(kUnit));
    EXPECT_EQ(sandbox.Calls(), "systemctl disable reset-qx-config-init.service\n");
    const std::string leftAlone = "Boot-time cleanup left alone, it changed since the reset: ";
    EXPECT_EQ(sandbox.Read(kLog), std::string(kRunStart) + leftAlone +
                                      "/var/local/tarvane/zrs/Data\n"
                                      "Boot-time cleanup removed: "
                                      "/var/local/tarvane/zrs/DataDictionaries\n"
                                      "Boot-time cleanup removed: "
                                      "/var/local/tarvane/acq/calibration.ini\n" +
                                      leftAlone +
                                      "/var/local/tarvane/kept/file.conf\n"
                                      "Boot-time cleanup removed: /var/local/tarvane/link.conf\n"
                                      "Boot-time cleanup finished: 3 removed.\n");
    ExpectStatusSays(sandbox, "No reset is pending: the reset the last run scheduled was carried "
                              "out at a boot.\n   " +
                                  leftAlone + "/var/local/tarvane/zrs/Data\n   " + leftAlone +
                                  "/var/local/tarvane/kept/file.conf\n"
                                  "   Boot-time cleanup finished: 3 removed.\n");
}

// Each case schedules removal under a fresh sandbox, then deletes, rewrites or swaps the archive
// before the boot. The script must then remove nothing, report the refusal on stderr and in the
// log, still remove itself and its unit, and exit 1.
TEST(BootTimeDeletion, NothingIsRemovedWhoseBackupIsGone) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        void (*change)(e2e::Sandbox&);
    } cases[] = {
        {"archive deleted", [](e2e::Sandbox& s) { fs::remove(s.Upper(kArchive)); }},
        {"archive changed", [](e2e::Sandbox& s) { s.PutFile(kArchive, "shorter\n", 0600); }},
        {"archive replaced by a link",
         [](e2e::Sandbox& s) {
             // The same bytes stay reachable through a link at the archive's name, yet the test
             // expects a refusal. A link in place of the archive is rejected as well as changed
             // content.
             fs::rename(s.Upper(kArchive), s.Upper("/var/lib/resetqxconfig/elsewhere.zip"));
             fs::create_symlink("/var/lib/resetqxconfig/elsewhere.zip", s.Upper(kArchive));
         }},
    };
    // SCOPED_TRACE labels each failure with its case. The capture-less lambdas in the table
    // convert to plain function pointers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutArchive(sandbox);
        sandbox.PutFile("/var/local/tarvane/zrs/Data/store.db", "data");
        ASSERT_EQ(Schedule(sandbox, WithArchive({"/var/local/tarvane/zrs/Data/"})).status, 0);
        c.change(sandbox);
        sandbox.PutFile(kLog, kRunStart);
        sandbox.ClearCalls();
        const e2e::Result boot = sandbox.RunInside({"bash", kScript});
        EXPECT_EQ(boot.status, 1) << "a refusal fails the unit";
        EXPECT_EQ(boot.err, std::string("reset-qx-config: the backup ") + kArchive +
                                " is gone or changed; nothing is removed\n");
        EXPECT_EQ(sandbox.Read("/var/local/tarvane/zrs/Data/store.db"), "data");
        EXPECT_FALSE(sandbox.Exists(kScript)) << "the script still removes itself";
        EXPECT_FALSE(sandbox.Exists(kUnit));
        EXPECT_EQ(sandbox.Calls(), "systemctl disable reset-qx-config-init.service\n");
        const std::string refused = std::string("Boot-time cleanup refused: the backup ") +
                                    kArchive + " is gone or changed; nothing was removed.\n";
        EXPECT_EQ(sandbox.Read(kLog), kRunStart + refused);
        ExpectStatusSays(sandbox, "No reset is pending: at a boot, the cleanup of the last run "
                                  "refused to remove anything.\n   " +
                                      refused);
    }
}

// Three separate sandboxes. In the first, a link at the script's name must be replaced, not
// written through. In the second, a foreign script with mode 0777 must end up as root's own file
// with mode 0700. In the third, a directory others can write is refused outright.
TEST(BootTimeDeletion, APlantedLinkOrForeignFileNeverBecomesTheScript) {
    E2E_REQUIRE_SANDBOX();
    {
        e2e::Sandbox sandbox;
        sandbox.PutFile("/etc/precious.conf", "precious\n");
        sandbox.PutDirectory("/var/lib/resetqxconfig");
        // Created through the host path, so the tool finds a link at the script's name before it
        // writes.
        fs::create_symlink("/etc/precious.conf", sandbox.Upper(kScript));
        ASSERT_EQ(Schedule(sandbox, {}).status, 0);
        EXPECT_FALSE(fs::is_symlink(sandbox.Upper(kScript)));
        EXPECT_EQ(sandbox.Read("/etc/precious.conf"), "precious\n");
        EXPECT_EQ(sandbox.Read(kScript), kNothingScheduled);
    }
    {
        e2e::Sandbox sandbox;
        sandbox.PutFile(kScript, "#!/bin/bash\nrm -rf /etc\n", 0777);
        // Gives the planted script another owner, so the checks below prove that the tool's file
        // replaced it and did not reuse it.
        ASSERT_EQ(chown(sandbox.Upper(kScript).c_str(), 65534, 65534), 0);
        ASSERT_EQ(Schedule(sandbox, {}).status, 0);
        struct stat info {};
        ASSERT_EQ(lstat(sandbox.Upper(kScript).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(sandbox.Read(kScript), kNothingScheduled);
    }
    {
        // A script directory that others can write is not used at all.
        e2e::Sandbox sandbox;
        // Mode 0777 is writable by group and others, so the tool exits 1 with that reason and
        // writes neither file.
        sandbox.PutDirectory("/var/lib/resetqxconfig", 0777);
        const e2e::Result result = Schedule(sandbox, {});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "/var/lib/resetqxconfig is writable by group or others\n");
        EXPECT_FALSE(sandbox.Exists(kScript));
        EXPECT_FALSE(sandbox.Exists(kUnit));
    }
}

// Every way the install can fail leaves no unit enabled and no file of the cleanup behind, an
// earlier run's pending reset included.
TEST(BootTimeDeletion, AFailedInstallLeavesNoPendingResetAtAll) {
    // Each case plants an earlier pending reset and then breaks one step of the install. The
    // install must fail with status 1 and that exact reason. It must leave no unit and no script,
    // except a directory standing at the script's name. It must call "systemctl disable -q" and
    // leave no dot-named entry in either directory.
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        void (*prepare)(e2e::Sandbox&);
        const char* reason;
    } cases[] = {
        {"script directory is a file",
         [](e2e::Sandbox& s) {
             fs::remove_all(s.Upper("/var/lib/resetqxconfig"));
             s.PutFile("/var/lib/resetqxconfig", "a file\n");
         },
         "Object already exists\n"},
        {"unit directory is a file",
         [](e2e::Sandbox& s) {
             // The unit goes first, so that the directory can then be removed; the throwing
             // fs::remove overload would fail the test if the directory still held anything else.
             fs::remove(s.Upper(kUnit));
             fs::remove(s.Upper("/etc/systemd/system"));
             s.PutFile("/etc/systemd/system", "a file\n");
         },
         "Not a directory\n"},
        {"a directory where the script goes",
         [](e2e::Sandbox& s) {
             // After this, a directory stands at the script's name, so the tool cannot put its
             // script there.
             fs::remove(s.Upper(kScript));
             s.PutDirectory(kScript);
         },
         "Is a directory\n"},
        {"enable fails", [](e2e::Sandbox& s) { s.SetSystemctlExit("enable", 1); },
         "systemctl enable exited with 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutPendingReset(sandbox);
        c.prepare(sandbox);
        const e2e::Result result = Schedule(sandbox, {"/var/local/tarvane/x"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.reason);
        EXPECT_FALSE(Exists(sandbox, kUnit));
        // In that case the directory at the script's name is what the case planted, so only the
        // unit is checked for it.
        if (std::string(c.name) != "a directory where the script goes") {
            EXPECT_FALSE(Exists(sandbox, kScript));
        }
        EXPECT_NE(sandbox.Calls().find("systemctl disable -q reset-qx-config-init.service\n"),
                  std::string::npos)
            << sandbox.Calls();
        // No staged file stays beside either name.
        for (const char* directory : {"/var/lib/resetqxconfig", "/etc/systemd/system"}) {
            const fs::path upper = sandbox.Upper(directory);
            if (fs::is_directory(upper)) {
                for (const auto& entry : fs::directory_iterator(upper)) {
                    // The check assumes any staged file has a name starting with '.'.
                    // directory_iterator never yields an empty file name, so front() is valid.
                    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
                }
            }
        }
    }
}

TEST(BootTimeDeletion, AFullFileSystemLeavesNoTruncatedScript) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutPendingReset(sandbox);
    // Enough removal lines to overflow a file system of one page.
    std::vector<std::string> arguments{"--directory", "/var/lib/resetqxconfig"};
    // Two hundred long paths, each of which adds a removal line to the script.
    for (int i = 0; i < 200; ++i) {
        arguments.push_back("/var/local/tarvane/acq/file-number-" + std::to_string(i) + ".conf");
    }
    // The bash wrapper copies the existing directory aside and mounts a 4k tmpfs over it; mode
    // 0755 keeps the writability check from refusing. It copies the pending reset back, runs the
    // tool as "$0" with the arguments as "$@", and records its status. It then lists the directory
    // with ls -A so hidden entries count, and exits with the tool's status.
    std::vector<std::string> command{
        "bash", "-c",
        "PATH=$PATH:/usr/bin:/bin:/usr/sbin:/sbin && keep=/tmp/keep.$$ && mkdir \"$keep\" && "
        "cp -a /var/lib/resetqxconfig/. \"$keep\" && "
        "mount -t tmpfs -o size=4k,mode=0755 tmpfs /var/lib/resetqxconfig && "
        "cp -a \"$keep/.\" /var/lib/resetqxconfig/ && "
        "\"$0\" \"$@\"; rc=$?; rm -rf \"$keep\"; ls -A /var/lib/resetqxconfig; exit $rc",
        SCHEDULE_DELETION_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const e2e::Result result = sandbox.RunInside(command);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, "No space left on device\n");
    // Both the tool and ls write to this output, so an empty result means the tool printed nothing
    // and the directory was left with no entry, the earlier pending reset included.
    EXPECT_EQ(result.out, "") << "neither a staged nor a final script is left";
    EXPECT_FALSE(Exists(sandbox, kUnit));
}

TEST(BootTimeDeletion, UnitPassesSystemdVerification) {
    E2E_REQUIRE_SANDBOX();
    // std::system returns the shell's wait status, so zero means command -v found the program.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "*** systemd-analyze is not installed ***";
    }
    e2e::Sandbox sandbox;
    PutArchive(sandbox);
    // With a "Before=" line, whose trailing blank must not upset the parser, and mounts.
    ASSERT_EQ(Schedule(sandbox, WithArchive({"--service", "qxacqd.service", "--service",
                                             "qxzrssvr.service", "/var/local/tarvane/zrs/Data/",
                                             "/var/local/tarvane/with blank/x.conf"}))
                  .status,
              0);
    // mkdtemp replaces the XXXXXX in place, so `pattern` then names the new directory.
    char pattern[] = "/tmp/unit_verify.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The copy keeps the unit's file name, so systemd-analyze reads it as a service unit of that
    // name.
    const fs::path copy = fs::path(pattern) / "reset-qx-config-init.service";
    fs::copy_file(sandbox.Upper(kUnit), copy);
    // --man=no skips checking that the Documentation= man page exists. Stderr goes to a file and
    // stdout is discarded. The single quotes hold because the mkdtemp path has no quote.
    const std::string command = "systemd-analyze verify --man=no '" + copy.string() + "' 2>'" +
                                pattern + "/err' >/dev/null";
    const int status = std::system(command.c_str());
    std::string errors;
    if (FILE* err = std::fopen((std::string(pattern) + "/err").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, err)) {
            errors += buffer;
        }
        std::fclose(err);
    }
    // The directory is removed before the expectations, so a failure still cleans it up. Both a
    // zero status and an empty error output are required.
    fs::remove_all(pattern);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
}

} // namespace
