// "--status", "--cancel" and "--list" in the sandbox: what they show of a pending reset, the
// history log and the archives, as root and as nobody; what a cancellation removes, logs and
// offers back. Golden texts live in golden/status/; E2E_UPDATE_GOLDEN=1 rewrites them.
#include "tests/e2e/JsonDocument.h"
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e::paths;

namespace fs = std::filesystem;

// The unit's name as systemctl is given it; SetEnabled marks it enabled, and the expected call
// records below name it in "is-enabled -q" and "disable -q".
const char kUnitName[] = "reset-qx-config-init.service";
// The archive that PutPendingReset names with --archive; ExpectCancelled checks that its bytes are
// the same after a cancellation as before it.
const char kArchive[] = "/var/lib/resetqxconfig/ResetConfigs/2026_01_07_100000.zip";
// The one systemctl call that --status is expected to make when a pending reset exists; with a
// trailing newline it also begins most of the expected call records in the --cancel tests.
const char kIsEnabled[] = "systemctl is-enabled -q reset-qx-config-init.service\n";
// The escape that turns console text red; the failure messages expected below sit between it and
// the reset sequence "\033[0m".
const char kRed[] = "\033[31m";

// The paths the pending reset removes: a store directory, a file whose name is no UTF-8, a link.
const char kStorePath[] = "/var/local/tarvane/zrs/Data";
// The 0xff byte makes this name invalid UTF-8; the JSON test expects it shown as the text "\xFF"
// in "path" and returned byte for byte in "path_bytes".
const char kOddPath[] = "/var/local/tarvane/acq/odd \xff.ini";
// PutPendingReset makes this a relative symbolic link to calibration.ini in the same directory, so
// its target exists.
const char kLinkPath[] = "/var/local/tarvane/acq/link.ini";

// Reads in binary mode so that golden texts and log contents are compared byte for byte, with no
// line-end translation.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Archives made here by zip may differ in size with zip's version: sizes below 1 KiB are
// replaced; the larger made-up archives keep theirs.
std::string Normalize(const std::string& text) {
    // Matches only whole numbers of one to four digits: \b stops a longer number from matching on
    // its last digits. For example "812 bytes (812 B)" becomes "<SIZE> bytes (<SIZE> B)", while
    // the sparse file's "5368709120 bytes" is left as it is.
    static const std::regex small(R"(\b\d{1,4} bytes \(\d+ B\))");
    // Unlike the first pattern, this one replaces a count of any length that follows "with its".
    static const std::regex required(R"(with its \d+ bytes)");
    // The size pattern is applied first; the "with its" pattern then runs on its result.
    return std::regex_replace(std::regex_replace(text, small, "<SIZE> bytes (<SIZE> B)"), required,
                              "with its <SIZE> bytes");
}

// Compares the normalised output with golden/status/<name>.
void ExpectGolden(const std::string& name, const std::string& actual) {
    // E2E_GOLDEN_DIR comes from the build. Every golden text of this file sits in its "status"
    // subdirectory.
    const fs::path path = fs::path(E2E_GOLDEN_DIR) / "status" / name;
    const std::string normalized = Normalize(actual);
    // In update mode the normalised output is written before the check, so the comparison that
    // follows reads back the same text and passes. Such a run cannot catch a changed output.
    if (std::getenv("E2E_UPDATE_GOLDEN") != nullptr) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << normalized;
    }
    // A missing golden file ends only this helper. The comparison is skipped, and the calling test
    // goes on.
    ASSERT_TRUE(fs::exists(path)) << "no golden file " << path;
    EXPECT_EQ(normalized, ReadFile(path)) << "golden file " << path;
}

// The manifest of an archive that backed up the store directory (with one file), two configured
// files and a link, after stopping `services`.
std::string ManifestText(const std::vector<std::string>& services) {
    // The header line with format number 1; the tests below also use an archive whose manifest has
    // this header followed by a line that is no entry.
    std::string text = "resetqxconfig-manifest 1\n";
    for (const std::string& service : services) {
        text += "service " + service + "\n";
    }
    // Each entry gives a kind, an octal mode, two numbers, a time, a byte count, the member name
    // and the path. The counts match the contents: 4 for "data", 3 for "cal" and "odd", and 15 for
    // the link, the length of "calibration.ini". The space and the 0xff byte of the odd name are
    // written as \x20 and \xff.
    text += "store 40755 0 0 1767780000.000000000 0 Data/ /var/local/tarvane/zrs/Data\n"
            "store-file 100644 0 0 1767780000.000000000 4 Data/store.db "
            "/var/local/tarvane/zrs/Data/store.db\n"
            "file 100644 0 0 1767780000.000000000 3 calibration.ini "
            "/var/local/tarvane/acq/calibration.ini\n"
            "file 100644 0 0 1767780000.000000000 3 odd\\x20\\xff.ini "
            "/var/local/tarvane/acq/odd\\x20\\xff.ini\n"
            "link 120777 0 0 1767780000.000000000 15 link.ini /var/local/tarvane/acq/link.ini "
            "calibration.ini\n";
    // The count covers the service lines and the five entry lines. Two services give "end 7"; an
    // empty list gives "end 5".
    text += "end " + std::to_string(services.size() + 5) + "\n";
    return text;
}

// Says whether PutZip adds the manifest member, so that archives with and without one can be made.
enum class WithManifest { No, Yes };

// A zip archive (mode 0600, as a run leaves it) holding a data file and, when asked, `manifest`
// as the manifest member.
void PutZip(e2e::Sandbox& sandbox, const std::string& path, WithManifest with,
            const std::string& manifest = "") {
    // Each archive is staged in its own directory, named after its file name, in the sandbox's own
    // directory. Contents of different archives therefore never mix.
    const fs::path stage = sandbox.Directory() / ("stage-" + fs::path(path).filename().string());
    fs::create_directories(stage / "Data");
    // Four bytes, the size that the manifest's store-file entry records for Data/store.db.
    std::ofstream(stage / "Data" / "store.db") << "data";
    if (with == WithManifest::Yes) {
        // Written at the top of the stage, so the manifest becomes the member
        // ".resetqxconfig-manifest" at the archive's root.
        std::ofstream(stage / ".resetqxconfig-manifest", std::ios::binary) << manifest;
    }
    // The backup root must exist before zip can write the archive into it.
    sandbox.PutDirectory(kBackupRoot);
    const fs::path archive = sandbox.Upper(path);
    // Running zip from inside the stage makes member names relative, such as "Data/store.db". -r
    // recurses, -y stores links as links, and -q keeps zip quiet. The single quotes let the path
    // of "copied by hand.zip" keep its spaces.
    const std::string command = "cd '" + stage.string() + "' && zip -qry '" + archive.string() +
                                "' . && chmod 0600 '" + archive.string() + "'";
    // A failed zip or chmod stops this helper with the command shown, so the test does not go on
    // with a missing archive.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Seven runs, the third ending in a skip note without a line end (as such notes are written).
std::string SevenRuns() {
    // Each run is a start line, a finished line and a closing note; seven runs are more than the
    // five that --status shows.
    std::string log;
    for (int day = 1; day <= 7; ++day) {
        // Days 1 to 7 are single digits, so prefixing "01/0" gives "01/01" up to "01/07".
        log += "Kelmant Utility started at: 01/0" + std::to_string(day) + "/26 10:00:00\n";
        log += "Reset finished. Ready to reboot system.\n";
        // Day 3's note has no newline, so day 4's start line follows it on the same line. The JSON
        // test still expects the five runs shown to begin with day 3's start line and end with the
        // last note.
        log += day == 3 ? "Skipping service that is not running: x.service"
                        : "User opted for manual reboot.\n";
    }
    return log;
}

// Archives of every kind the backup root can hold, and entries that are no archive. (A snapshot
// reads every file: the 5 GiB one is put only where none is taken.)
// Gives each entry of the backup root the time its name says, as a run's archive has it (UTC, the
// sandbox's zone); a name without a time is older than all of them. Archives are ordered by time.
void DateArchives(e2e::Sandbox& sandbox) {
    // Captures year, month, day, hour, minute and second from names such as
    // "YYYY_MM_DD_hhmmss.zip". regex_match needs the whole name to fit, so "copied by hand.zip"
    // and "link.zip" keep the default time.
    static const std::regex stamp(R"((\d{4})_(\d{2})_(\d{2})_(\d{2})(\d{2})(\d{2})\.zip)");
    for (const auto& entry : fs::directory_iterator(sandbox.Upper(kBackupRoot))) {
        const std::string name = entry.path().filename().string();
        std::smatch parts;
        // The default time comes before every stamped name's time. An archive without a stamp
        // therefore sorts as the oldest.
        time_t seconds = 1764583200; // 2025-12-01 10:00:00
        if (std::regex_match(name, parts, stamp)) {
            std::tm time{};
            // The fields follow struct tm's rules: the year is counted from 1900 and the month
            // from zero, so a month field of "01" gives tm_mon 0 and a stamp ending "_100000"
            // gives 10:00:00.
            time.tm_year = std::stoi(parts[1]) - 1900;
            time.tm_mon = std::stoi(parts[2]) - 1;
            time.tm_mday = std::stoi(parts[3]);
            time.tm_hour = std::stoi(parts[4]);
            time.tm_min = std::stoi(parts[5]);
            time.tm_sec = std::stoi(parts[6]);
            // timegm reads the fields as UTC whatever the test process's time zone, matching the
            // times the golden texts show.
            seconds = timegm(&time);
        }
        // The access time and the modification time are both set to the same second.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // AT_SYMLINK_NOFOLLOW dates link.zip itself, so its target keeps its own stamp. The
        // directory whose name fits the pattern gets its time as well.
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
            << name;
    }
}

void PutArchives(e2e::Sandbox& sandbox) {
    // The complete archive: a manifest with two services and all four items. This is the archive
    // the pending reset requires.
    PutZip(sandbox, kArchive, WithManifest::Yes, ManifestText({"a.service", "b.service"}));
    // A valid zip without a manifest member; the JSON list reports it readable with no item count.
    PutZip(sandbox, std::string(kBackupRoot) + "/2026_01_05_100000.zip", WithManifest::No);
    // A manifest with its header and then a line that is no entry.
    PutZip(sandbox, std::string(kBackupRoot) + "/2026_01_04_100000.zip", WithManifest::Yes,
           "resetqxconfig-manifest 1\nbogus line\n");
    // A manifest with no service lines under a name that carries no time.
    PutZip(sandbox, std::string(kBackupRoot) + "/copied by hand.zip", WithManifest::Yes,
           ManifestText({}));
    // 1536 bytes of 'x' under an archive's name. No zip reader accepts them, so the JSON list
    // reports this entry unreadable.
    sandbox.PutFile(std::string(kBackupRoot) + "/2026_01_06_100000.zip", std::string(1536, 'x'),
                    0600);
    // Neither a link nor a directory is an archive.
    fs::create_symlink("2026_01_05_100000.zip",
                       sandbox.Upper(std::string(kBackupRoot) + "/link.zip"));
    // A directory whose name fits the pattern; together with link.zip, the JSON list test expects
    // both left out, leaving five archives.
    sandbox.PutDirectory(std::string(kBackupRoot) + "/2026_01_08_100000.zip");
    // Dating comes last so that every entry made above, the link and the directory included, gets
    // its time.
    DateArchives(sandbox);
}

e2e::Result Schedule(e2e::Sandbox& sandbox, const std::vector<std::string>& arguments) {
    // SCHEDULE_DELETION_TOOL comes from the build; its arguments are appended and the whole
    // command runs inside the sandbox.
    std::vector<std::string> command{SCHEDULE_DELETION_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return sandbox.RunInside(command);
}

// A reset pending since 2026-01-07 10:00:05 (UTC, the sandbox's zone) that requires kArchive and
// removes the three paths before a.service and b.service.
void PutPendingReset(e2e::Sandbox& sandbox) {
    // The store directory gets one file, the store-file entry that the manifest lists under it.
    sandbox.PutFile(std::string(kStorePath) + "/store.db", "data");
    sandbox.PutFile(kOddPath, "odd");
    // The link's target, so that the link at kLinkPath is not dangling.
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "cal");
    fs::create_symlink("calibration.ini", sandbox.Upper(kLinkPath));
    // Two services, the required archive and the three paths, in the order the JSON test expects
    // the removals.
    const e2e::Result result =
        Schedule(sandbox, {"--service", "a.service", "--service", "b.service", "--archive",
                           kArchive, kStorePath, kOddPath, kLinkPath});
    ASSERT_EQ(result.status, 0) << result.err;
    // The unit's modification time is fixed so that the reported "since" value is the same on
    // every run, in the goldens and in the JSON.
    const timespec times[2] = {{1767780005, 0}, {1767780005, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sandbox.Upper(kUnit).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // The unit is marked enabled here, so the pending reset counts as complete.
    sandbox.SetEnabled(kUnitName);
    // The calls made while scheduling are cleared, so each test's Calls() holds only what the run
    // under test asked of systemctl.
    sandbox.ClearCalls();
}

// Everything --status shows: a pending reset, seven runs in the history log, every kind of
// archive.
void PutEverything(e2e::Sandbox& sandbox) {
    // The archives exist before the reset is scheduled; the seven-run history log is written last.
    PutArchives(sandbox);
    PutPendingReset(sandbox);
    sandbox.PutFile(kLog, SevenRuns());
}

TEST(Status, APendingResetTheLastRunsAndTheArchives) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        e2e::User user;
        const char* golden;
    } cases[] = {
        {e2e::User::Root, "pending_root.txt"},
        // The script and the archives are root's alone: what they hold is said to be unknown.
        {e2e::User::Nobody, "pending_nobody.txt"},
    };
    // Each user gets a fresh sandbox, so the nobody run does not see what the root run left
    // behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        e2e::Sandbox sandbox;
        PutEverything(sandbox);
        // A snapshot is taken before the run and compared after it, proving that --status writes
        // nothing.
        const std::string before = sandbox.Snapshot();
        const e2e::Result result = sandbox.Run({"--status"}, "", c.user);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ExpectGolden(c.golden, result.out);
        // With a pending reset, the only systemctl call is the enablement query, for root and for
        // nobody alike.
        EXPECT_EQ(sandbox.Calls(), kIsEnabled);
        EXPECT_EQ(sandbox.Snapshot(), before) << "--status changes nothing";
    }
}

TEST(Status, NothingPendingNoLogNoArchives) {
    E2E_REQUIRE_SANDBOX();
    // An empty sandbox: no unit, no script, no log and no backup root.
    for (const e2e::User user : {e2e::User::Root, e2e::User::Nobody}) {
        e2e::Sandbox sandbox;
        const e2e::Result result = sandbox.Run({"--status"}, "", user);
        // The tests of this file expect status 3 whenever no reset is pending, here and for
        // --cancel with nothing to cancel.
        EXPECT_EQ(result.status, 3) << result.err;
        ExpectGolden("nothing.txt", result.out);
        EXPECT_EQ(sandbox.Calls(), "") << "no unit, nothing to ask systemctl";
        // --status creates no state directory, even when run as root.
        EXPECT_FALSE(sandbox.Exists("/var/lib/resetqxconfig"));
    }
}

TEST(Status, AHalfPresentCleanupIsNotPending) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        bool unit;
        bool script;
        bool enabled;
        std::string says;
    } cases[] = {
        {"unit without script", true, false, true,
         "No reset is pending, but the boot-time cleanup is incomplete: the unit "
         "/etc/systemd/system/reset-qx-config-init.service is there (since 2026-01-07 10:00:05), "
         "the script /var/lib/resetqxconfig/reset-qx-config-reboot-script is missing.\n"},
        {"script without unit", false, true, false,
         "No reset is pending, but the boot-time cleanup is incomplete: the script "
         "/var/lib/resetqxconfig/reset-qx-config-reboot-script is there, the unit "
         "/etc/systemd/system/reset-qx-config-init.service is missing.\n"},
        {"both, not enabled", true, true, false,
         "No reset is pending: the unit /etc/systemd/system/reset-qx-config-init.service (since "
         "2026-01-07 10:00:05) and the script "
         "/var/lib/resetqxconfig/reset-qx-config-reboot-script are there, but the unit is not "
         "enabled.\n"},
    };
    // Each case starts from a complete pending reset and removes one part, or clears the
    // enablement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutArchives(sandbox);
        PutPendingReset(sandbox);
        if (!c.unit) {
            // Removes the unit from the sandbox's tree only, so the program finds it missing.
            fs::remove(sandbox.Upper(kUnit));
        }
        if (!c.script) {
            fs::remove(sandbox.Upper(kScript));
        }
        if (!c.enabled) {
            // Truncating the state file empties the record of enabled units, so the unit reads as
            // not enabled.
            std::ofstream(sandbox.Directory() / "state" / "enabled", std::ios::trunc);
        }
        const e2e::Result result = sandbox.Run({"--status"}, "");
        EXPECT_EQ(result.status, 3) << result.err;
        // The "#\n\n" prefix ties the message to the start of the section after the banner. Every
        // case must also offer --cancel as the way to remove what is left.
        EXPECT_TRUE(Contains(result.out, "#\n\n" + c.says)) << result.out;
        EXPECT_TRUE(
            Contains(result.out, "   \"resetqxconfig --cancel\" removes what is left of it.\n\n"))
            << result.out;
    }
}

TEST(Status, TheHistoryShownIsTheLastRunsOrTheLastLines) {
    E2E_REQUIRE_SANDBOX();
    std::string twentyLines;
    // Twenty lines without any run's start line, so the history falls back to showing lines
    // instead of runs.
    for (int i = 1; i <= 20; ++i) {
        twentyLines += "line " + std::to_string(i) + "\n";
    }
    // Two runs; the second has no final newline, yet each expected text ends the line with "\n".
    const std::string twoRuns = "Kelmant Utility started at: 01/01/26 10:00:00\nfirst\n"
                                "Kelmant Utility started at: 01/02/26 10:00:00\nsecond";
    const std::string runsShown =
        "Last runs (the last 5 runs of /var/lib/resetqxconfig/ResetConfigs/ResetHistory.log):\n"
        "   Kelmant Utility started at: 01/01/26 10:00:00\n   first\n"
        "   Kelmant Utility started at: 01/02/26 10:00:00\n   second\n\n";
    std::string lastLines = "Last runs (the last 15 lines of "
                            "/var/lib/resetqxconfig/ResetConfigs/ResetHistory.log):\n";
    for (int i = 6; i <= 20; ++i) {
        lastLines += "   line " + std::to_string(i) + "\n";
    }
    const struct {
        const char* name;
        std::string log;
        std::string shown;
    } cases[] = {
        {"no run's start line", twentyLines, lastLines + "\n"},
        {"lines before the first run", "written by hand\n" + twoRuns,
         "Last runs (the last 5 runs of /var/lib/resetqxconfig/ResetConfigs/ResetHistory.log):\n"
         "   written by hand\n" +
             runsShown.substr(runsShown.find('\n') + 1)},
        // Only the end of a long log is read: what precedes its first run there is left out.
        {"a long log", std::string(300 << 10, '.') + "\n" + twentyLines + twoRuns, runsShown},
        {"empty", "",
         "The history log /var/lib/resetqxconfig/ResetConfigs/ResetHistory.log is empty.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        sandbox.PutFile(kLog, c.log);
        const e2e::Result result = sandbox.Run({"--status"}, "");
        EXPECT_EQ(result.status, 3) << result.err;
        // The history section is expected between the pending-reset line and the archives section.
        EXPECT_TRUE(Contains(result.out, "No reset is pending.\n\n" + c.shown + "No archives"))
            << result.out;
    }
}

TEST(List, EveryArchiveNewestFirst) {
    E2E_REQUIRE_SANDBOX();
    for (const e2e::User user : {e2e::User::Root, e2e::User::Nobody}) {
        e2e::Sandbox sandbox;
        PutArchives(sandbox);
        // A sparse 5 GiB file, no archive either.
        sandbox.PutFile(std::string(kBackupRoot) + "/2026_01_03_100000.zip", "", 0600);
        fs::resize_file(sandbox.Upper(std::string(kBackupRoot) + "/2026_01_03_100000.zip"),
                        5ull << 30);
        // Dated again, because the new entry did not exist when PutArchives dated the others.
        DateArchives(sandbox);
        const e2e::Result result = sandbox.Run({"--list"}, "", user);
        EXPECT_EQ(result.status, 0) << result.err;
        ExpectGolden(user == e2e::User::Root ? "list_root.txt" : "list_nobody.txt", result.out);
        // The size replaced in the golden text is the archive's own.
        const auto size = fs::file_size(sandbox.Upper(kArchive));
        EXPECT_TRUE(Contains(result.out, "   2026_01_07_100000.zip  2026-01-07 10:00:00  " +
                                             std::to_string(size) + " bytes (" +
                                             std::to_string(size) + " B)  "))
            << result.out;
    }
}

TEST(List, NoArchives) {
    E2E_REQUIRE_SANDBOX();
    // The substr below cuts off whatever precedes "#\n\n", so only the text after the banner is
    // compared.
    const char kNone[] = "#\n\nNo archives in /var/lib/resetqxconfig/ResetConfigs.\n";
    for (const bool rootExists : {false, true}) {
        e2e::Sandbox sandbox;
        if (rootExists) {
            // Writing the log creates the backup root; the log alone must not count as an archive.
            sandbox.PutFile(kLog, SevenRuns());
        }
        const e2e::Result result = sandbox.Run({"--list"}, "");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(result.out.find("#\n\n")), kNone) << result.out;
    }
}

// A run of --json that succeeded as a reader expects: the document alone on standard output,
// nothing on standard error, nothing changed.
nlohmann::json RunJson(e2e::Sandbox& sandbox, const std::vector<std::string>& arguments, int status,
                       e2e::User user = e2e::User::Root) {
    // The snapshot is taken before and compared after, so a document-producing run is shown to
    // change nothing.
    const std::string before = sandbox.Snapshot();
    const e2e::Result result = sandbox.Run(arguments, "", user);
    EXPECT_EQ(result.status, status) << result.err;
    EXPECT_EQ(result.err, "");
    // rfind from position 0 succeeds only when the output begins with "{", so nothing may come
    // before the document.
    EXPECT_EQ(result.out.rfind("{", 0), 0u) << "nothing before the document:\n" << result.out;
    // Neither the "#####" banner nor any escape sequence may reach standard output in JSON mode.
    EXPECT_FALSE(Contains(result.out, "#####") || Contains(result.out, "\033")) << result.out;
    EXPECT_EQ(sandbox.Snapshot(), before) << "a document changes nothing";
    return e2e::ParseDocument(result.out);
}

TEST(StatusJson, APendingReset) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutEverything(sandbox);
    const nlohmann::json doc = RunJson(sandbox, {"--status", "--json"}, 0);
    EXPECT_EQ(doc["format"], 1);
    EXPECT_EQ(doc["command"], "status");
    EXPECT_EQ(doc["pending"], true);
    EXPECT_EQ(doc["since"], "2026-01-07 10:00:05");
    EXPECT_EQ(doc["unit"]["path"], kUnit);
    // "read" means the unit could be read; nobody gets the same value in the next test.
    EXPECT_EQ(doc["unit"]["state"], "read");
    EXPECT_EQ(doc["unit"]["enabled"], true);
    EXPECT_EQ(doc["script"]["path"], kScript);
    EXPECT_EQ(doc["script"]["state"], "read");
    EXPECT_EQ(doc["script"]["place"], "ours");
    EXPECT_EQ(doc["script"]["roots_file"], true);
    EXPECT_EQ(doc["backup"]["kind"], "archive");
    EXPECT_EQ(doc["backup"]["path"], kArchive);
    // The document's size must equal the archive's real size, which differs with the zip used.
    EXPECT_EQ(doc["backup"]["size"], fs::file_size(sandbox.Upper(kArchive)));
    // In order; the name that is no UTF-8 comes back byte for byte, shown as the console shows it.
    const nlohmann::json& removals = doc["removals"];
    ASSERT_EQ(removals.size(), 3u) << removals;
    EXPECT_EQ(removals[0]["path"], kStorePath);
    // Only paths that are not valid UTF-8 carry "path_bytes"; BytesOf turns the array back into
    // the raw bytes.
    EXPECT_FALSE(removals[0].contains("path_bytes")) << "valid UTF-8 has no byte array";
    EXPECT_EQ(removals[1]["path"], "/var/local/tarvane/acq/odd \\xFF.ini");
    EXPECT_EQ(e2e::BytesOf(removals[1]["path_bytes"]), kOddPath);
    EXPECT_EQ(removals[2]["path"], kLinkPath);
    EXPECT_EQ(removals[0]["link"], false);
    EXPECT_EQ(removals[2]["link"], true);
    EXPECT_EQ(doc["services"], nlohmann::json({"a.service", "b.service"}));
    EXPECT_EQ(doc["leftovers"], nlohmann::json::array());
    EXPECT_TRUE(doc["last_cleanup"].is_null());
    EXPECT_EQ(doc["history"]["state"], "read");
    // The prose's last five runs.
    const nlohmann::json& runs = doc["history"]["last_runs"];
    ASSERT_FALSE(runs.empty());
    // Seven runs are logged and five are kept, so the first line shown is day 3's start line.
    EXPECT_EQ(runs[0], "Kelmant Utility started at: 01/03/26 10:00:00");
    EXPECT_EQ(runs.back(), "User opted for manual reboot.");
    ASSERT_GE(doc["archives"].size(), 1u);
    EXPECT_EQ(doc["archives"][0]["name"], "2026_01_07_100000.zip");
    // Empty here; this file never fills it.
    EXPECT_EQ(doc["restore_leftovers"], nlohmann::json::array());
}

// As a plain user the script is root's alone: pending all the same, what it removes unknown.
TEST(StatusJson, APendingResetAsAPlainUser) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutEverything(sandbox);
    // Run as nobody, who cannot read the script.
    const nlohmann::json doc = RunJson(sandbox, {"--status", "--json"}, 0, e2e::User::Nobody);
    EXPECT_EQ(doc["pending"], true);
    EXPECT_EQ(doc["unit"]["state"], "read");
    EXPECT_EQ(doc["script"]["state"], "unreadable");
    EXPECT_EQ(doc["script"]["problem"], "Permission denied");
    // Without the script the required archive is unknown, so "backup" is null and "removals" is
    // empty. The services are still reported.
    EXPECT_TRUE(doc["backup"].is_null());
    EXPECT_EQ(doc["removals"], nlohmann::json::array());
    EXPECT_EQ(doc["services"], nlohmann::json({"a.service", "b.service"}));
}

// A systemctl that writes on its standard output cannot spoil the document: what it writes goes
// to standard error.
TEST(StatusJson, WhatSystemctlWritesStaysOffTheDocument) {
    E2E_REQUIRE_SANDBOX();
    // Both --status and --dry-run are checked.
    for (const char* command : {"--status", "--dry-run"}) {
        SCOPED_TRACE(command);
        e2e::Sandbox sandbox;
        PutEverything(sandbox);
        // The hook's parent is the stand-in, whose standard output is the program's.
        sandbox.SetHook("echo systemctl-noise > /proc/$PPID/fd/1\n");
        const e2e::Result result = sandbox.Run({command, "--json"}, "");
        EXPECT_EQ(result.out.rfind("{", 0), 0u) << result.out;
        EXPECT_FALSE(Contains(result.out, "systemctl-noise")) << result.out;
        // In JSON mode the noise must arrive on standard error instead, and the output must still
        // parse as an object.
        EXPECT_TRUE(Contains(result.err, "systemctl-noise")) << result.err;
        EXPECT_TRUE(e2e::ParseDocument(result.out).is_object());
        // Without --json it is the console's, as before.
        EXPECT_TRUE(Contains(sandbox.Run({command}, "").out, "systemctl-noise"));
    }
}

TEST(StatusJson, NothingPending) {
    E2E_REQUIRE_SANDBOX();
    for (const e2e::User user : {e2e::User::Root, e2e::User::Nobody}) {
        e2e::Sandbox sandbox;
        // "--json" comes before "--status" here, so the options are accepted in either order.
        const nlohmann::json doc = RunJson(sandbox, {"--json", "--status"}, 3, user);
        EXPECT_EQ(doc["pending"], false);
        EXPECT_TRUE(doc["since"].is_null());
        EXPECT_EQ(doc["unit"]["state"], "absent");
        EXPECT_TRUE(doc["unit"]["enabled"].is_null());
        EXPECT_EQ(doc["script"]["state"], "absent");
        EXPECT_TRUE(doc["backup"].is_null());
        EXPECT_EQ(doc["removals"], nlohmann::json::array());
        EXPECT_TRUE(doc["last_cleanup"].is_null());
        EXPECT_EQ(doc["history"]["state"], "absent");
        EXPECT_EQ(doc["history"]["last_runs"], nlohmann::json::array());
        EXPECT_EQ(doc["archives"], nlohmann::json::array());
        // With no unit there is nothing to ask systemctl, in JSON as in prose.
        EXPECT_EQ(sandbox.Calls(), "");
    }
}

TEST(StatusJson, AfterTheBootTimeCleanupRan) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchives(sandbox);
    PutPendingReset(sandbox);
    // A start line for the boot-time script's lines to follow in the log.
    sandbox.PutFile(kLog, "Kelmant Utility started at: 01/07/26 10:00:00\n");
    // Runs the scheduled script with bash, as the unit's ExecStart does at boot.
    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    ASSERT_EQ(boot.status, 0) << boot.err;
    // After the script the unit is gone, so nothing is pending and the status is 3.
    const nlohmann::json doc = RunJson(sandbox, {"--status", "--json"}, 3);
    EXPECT_EQ(doc["pending"], false);
    EXPECT_EQ(doc["unit"]["state"], "absent");
    ASSERT_TRUE(doc["last_cleanup"].is_object()) << doc;
    EXPECT_EQ(doc["last_cleanup"]["outcome"], "finished");
    ASSERT_FALSE(doc["last_cleanup"]["lines"].empty());
    // "3 removed" counts the three paths that PutPendingReset scheduled.
    EXPECT_EQ(doc["last_cleanup"]["lines"].back(), "Boot-time cleanup finished: 3 removed.");
}

TEST(ListJson, EveryArchiveNewestFirstAsTheProseHasThem) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchives(sandbox);
    const nlohmann::json doc = RunJson(sandbox, {"--list", "--json"}, 0);
    EXPECT_EQ(doc["format"], 1);
    EXPECT_EQ(doc["command"], "list");
    EXPECT_EQ(doc["backup_root"]["path"], kBackupRoot);
    EXPECT_EQ(doc["backup_root"]["readable"], true);
    EXPECT_TRUE(doc["backup_root"]["problem"].is_null());
    // The same archives in the same order as the prose.
    const std::string prose = sandbox.Run({"--list"}, "").out;
    std::size_t at = 0;
    for (const nlohmann::json& archive : doc["archives"]) {
        const std::string name = archive["name"];
        SCOPED_TRACE(name);
        // Each name must be found at or after the previous one's position, so the document keeps
        // the prose's order. Names sit in the prose between three spaces and two.
        const std::size_t found = prose.find("   " + name + "  ", at);
        ASSERT_NE(found, std::string::npos) << prose;
        at = found;
        EXPECT_EQ(archive["path"], std::string(kBackupRoot) + "/" + name);
        EXPECT_EQ(archive["size"], fs::file_size(sandbox.Upper(archive["path"])));
    }
    // Five entries: link.zip and the directory are excluded.
    ASSERT_EQ(doc["archives"].size(), 5u) << doc;
    const nlohmann::json& newest = doc["archives"][0];
    EXPECT_EQ(newest["name"], "2026_01_07_100000.zip");
    EXPECT_EQ(newest["time"], "2026-01-07 10:00:00");
    // Four items although the manifest has five entries: the store-file entry is counted with its
    // store directory.
    EXPECT_EQ(newest["items"], 4) << "the store directory, two files and a link";
    EXPECT_EQ(newest["readable"], true);
    EXPECT_TRUE(newest["problem"].is_null());
    // 1536 bytes of "x": no zip archive.
    const nlohmann::json& damaged = doc["archives"][1];
    EXPECT_EQ(damaged["name"], "2026_01_06_100000.zip");
    EXPECT_EQ(damaged["readable"], false);
    EXPECT_TRUE(damaged["items"].is_null());
    EXPECT_TRUE(damaged["problem"].is_string());
    // Index 2 is the archive without a manifest: it is readable, but its items are unknown.
    const nlohmann::json& noManifest = doc["archives"][2];
    EXPECT_EQ(noManifest["readable"], true);
    EXPECT_TRUE(noManifest["items"].is_null());
    // Index 4 is the archive without a time in its name: it sorts last and has a null time.
    EXPECT_TRUE(doc["archives"][4]["time"].is_null()) << "copied by hand.zip";
}

TEST(Json, RefusedWithAnythingThatChangesTheSystem) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutEverything(sandbox);
    const std::string before = sandbox.Snapshot();
    // Every line joins --json with a mode that changes the system, asks a question or prints help
    // or the version, and each is refused.
    const std::vector<std::vector<std::string>> lines = {
        {"--json"},
        {"--no-prompt", "--json"},
        {"--cancel", "--json"},
        {"--json", "--cancel", "--no-prompt"},
        {"--restore", "latest", "--json"},
        {"--help", "--json"},
        {"--version", "--json"},
    };
    for (const std::vector<std::string>& line : lines) {
        // For a one-word line, 1 % 1 is 0, so the trace names that word twice and never reads past
        // the end.
        SCOPED_TRACE(line[0] + " " + line[1 % line.size()]);
        // "y\ny\n" would answer yes to any question asked, so an unchanged snapshot proves that no
        // question was asked.
        const e2e::Result result = sandbox.Run(line, "y\ny\n");
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(Contains(result.err, "'--json' goes with")) << result.err;
        EXPECT_TRUE(Contains(result.err, "\nUsage: resetqxconfig ")) << result.err;
    }
    // The sandbox is shared by all seven lines, so these checks cover all of them together.
    EXPECT_EQ(sandbox.Calls(), "") << "nothing ran";
    EXPECT_EQ(sandbox.Snapshot(), before);
}

// What a completed cancellation leaves: no unit, no script, and a boot that can run nothing.
void ExpectCancelled(e2e::Sandbox& sandbox, const std::string& archive) {
    EXPECT_FALSE(sandbox.Exists(kUnit));
    EXPECT_FALSE(sandbox.Exists(kScript));
    EXPECT_EQ(sandbox.Read(kArchive), archive) << "the archive is untouched";
    // The script is gone, and bash gives 127 when the script file it is asked to run does not
    // exist.
    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    EXPECT_EQ(boot.status, 127) << boot.err;
    for (const char* path : {kStorePath, kOddPath, kLinkPath}) {
        // symlink_status checks each path itself, so the link counts as present even if its target
        // were gone.
        EXPECT_TRUE(fs::exists(fs::symlink_status(sandbox.Upper(path)))) << path;
    }
    const std::string log = sandbox.Read(kLog);
    // The date and time are matched by pattern only. The backslash of "\xFF" is doubled twice:
    // once for the C++ string and once for the regex, so the log must hold a literal "\xFF".
    static const std::regex entry(R"(Pending reset cancelled: \d\d/\d\d/\d\d \d\d:\d\d:\d\d; the )"
                                  R"(next boot would have removed:\n)"
                                  "\t/var/local/tarvane/zrs/Data\n"
                                  "\t/var/local/tarvane/acq/odd \\\\xFF.ini\n"
                                  "\t/var/local/tarvane/acq/link.ini\n");
    EXPECT_TRUE(std::regex_search(log, entry)) << log;
}

TEST(Cancel, AcceptedRemovesTheCleanupAndStartsTheServicesAgain) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutEverything(sandbox);
    const std::string archive = sandbox.Read(kArchive);
    // The first answer confirms the cancellation; the second ("yes") agrees to start the services
    // again.
    const e2e::Result result = sandbox.Run({"--cancel"}, "y\nyes\n");
    EXPECT_EQ(result.status, 0) << result.err;
    ExpectGolden("cancel_accepted.txt", result.out);
    // Once asked, there is no is-active check: each service the manifest lists is started in
    // order, after the disable and the reload.
    EXPECT_EQ(sandbox.Calls(), std::string(kIsEnabled) +
                                   "systemctl disable -q reset-qx-config-init.service\n"
                                   "systemctl daemon-reload\n"
                                   "systemctl start a.service\n"
                                   "systemctl start b.service\n");
    ExpectCancelled(sandbox, archive);
    EXPECT_TRUE(Contains(sandbox.Read(kLog), "\nStarted service a.service again.\n"
                                             "Started service b.service again.\n"));
}

TEST(Cancel, DeclinedOrRefusedChangesNothing) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        e2e::User user;
        int status;
        std::string calls;
    } cases[] = {
        {"declined", {"--cancel"}, "maybe\nn\n", e2e::User::Root, 125, kIsEnabled},
        {"end of input", {"--cancel"}, "", e2e::User::Root, 125, kIsEnabled},
        {"not the superuser", {"--cancel", "--no-prompt"}, "y\n", e2e::User::Nobody, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutEverything(sandbox);
        const std::string before = sandbox.Snapshot();
        const e2e::Result result = sandbox.Run(c.args, c.input, c.user);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(sandbox.Snapshot(), before);
        EXPECT_EQ(sandbox.Calls(), c.calls);
        // The question and its answer are checked only for the two cases that were asked.
        if (c.status == 125) {
            EXPECT_TRUE(Contains(result.out, "Would you like to cancel the pending reset? (Y/N): "
                                             "The pending reset stays as it was.\n"))
                << result.out;
        }
    }
}

TEST(Cancel, NothingPending) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchives(sandbox);
    const std::string before = sandbox.Snapshot();
    // Given "y", there is still nothing to cancel: status 3 with nothing changed and no systemctl
    // call.
    const e2e::Result result = sandbox.Run({"--cancel"}, "y\n");
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(sandbox.Snapshot(), before);
    EXPECT_EQ(result.out.substr(result.out.find("#\n\n")),
              "#\n\nNo reset is pending: there is nothing to cancel.\n");
    EXPECT_EQ(sandbox.Calls(), "");
}

TEST(Cancel, TheServicesAreStartedOnlyWhenTheOperatorSaysSo) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"declined", {"--cancel"}, "y\nn\n"},
        {"end of input", {"--cancel"}, "y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutEverything(sandbox);
        const std::string archive = sandbox.Read(kArchive);
        const e2e::Result result = sandbox.Run(c.args, c.input);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(Contains(result.out, "The pending reset had stopped these services:\n"
                                         "   a.service\n   b.service\n\n"
                                         "Would you like to start them again? (Y/N): "))
            << result.out;
        // The cancellation is complete in both cases; only the starts are missing.
        EXPECT_FALSE(Contains(sandbox.Calls(), "start")) << sandbox.Calls();
        EXPECT_TRUE(Contains(sandbox.Calls(), "systemctl disable -q " + std::string(kUnitName)));
        ExpectCancelled(sandbox, archive);
    }
}

// Unattended, nobody is there to start the services later: those the reset stopped that are not
// running now are started without a question.
TEST(Cancel, UnattendedStartsTheStoppedServicesThatAreNotRunning) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutEverything(sandbox);
    // b.service is reported running, so only a.service needs starting.
    sandbox.SetActive("b.service");
    const e2e::Result result = sandbox.Run({"--cancel", "--no-prompt"}, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.out, "The pending reset had stopped these services:\n"
                                     "   a.service\n   b.service\n"
                                     "b.service is running already.\n"
                                     "Started a.service.\n"))
        << result.out;
    EXPECT_FALSE(Contains(result.out, "Would you like to start")) << result.out;
    // Unattended, each listed service is queried with is-active before any start, and only the
    // inactive one is started.
    EXPECT_EQ(sandbox.Calls(), std::string(kIsEnabled) +
                                   "systemctl disable -q reset-qx-config-init.service\n"
                                   "systemctl daemon-reload\n"
                                   "systemctl is-active -q a.service\n"
                                   "systemctl is-active -q b.service\n"
                                   "systemctl start a.service\n");
    EXPECT_TRUE(Contains(sandbox.Read(kLog), "\nStarted service a.service again.\n"));
}

TEST(Cancel, FailuresAreShownLoggedAndReported) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        const char* verb;
        std::string console;
        std::string log;
    } cases[] = {
        {"a start fails", "start",
         std::string(kRed) + "Starting a.service failed: systemctl exited with 5.\033[0m\n",
         "Failed starting service a.service with error code 5\n"},
        {"the disable fails", "disable",
         std::string(kRed) + "Cancelling the pending reset failed: systemctl disable exited with "
                             "5.\033[0m\n",
         "Cancelling the pending reset failed: systemctl disable exited with 5.\n"},
        {"the reload fails", "daemon-reload",
         std::string(kRed) + "Cancelling the pending reset failed: systemctl daemon-reload "
                             "exited with 5.\033[0m\n",
         "Cancelling the pending reset failed: systemctl daemon-reload exited with 5.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutEverything(sandbox);
        const std::string archive = sandbox.Read(kArchive);
        // Only calls with this verb return 5; every other systemctl call still succeeds.
        sandbox.SetSystemctlExit(c.verb, 5);
        // "y\n" is given as well, but --no-prompt asks no question.
        const e2e::Result result = sandbox.Run({"--cancel", "--no-prompt"}, "y\n");
        // Any one failed systemctl call gives status 6, and the run goes on instead of stopping
        // there.
        EXPECT_EQ(result.status, 6) << result.err;
        EXPECT_TRUE(Contains(result.out, c.console)) << result.out;
        EXPECT_TRUE(Contains(sandbox.Read(kLog), c.log)) << sandbox.Read(kLog);
        // The files go whatever systemctl says: without them the next boot removes nothing.
        ExpectCancelled(sandbox, archive);
        // Every service is tried.
        EXPECT_TRUE(Contains(sandbox.Calls(), "systemctl start b.service\n")) << sandbox.Calls();
    }
}

TEST(Cancel, WithoutAManifestTheUnitsServicesNotRunningAreOffered) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    // The required archive has no manifest, so the services come from the unit.
    PutZip(sandbox, kArchive, WithManifest::No);
    PutPendingReset(sandbox);
    // Of the unit's two services, b.service is running, so only a.service counts as stopped.
    sandbox.SetActive("b.service");
    const e2e::Result result = sandbox.Run({"--cancel", "--no-prompt"}, "y\n");
    EXPECT_EQ(result.status, 0) << result.err;
    // Only a.service is listed as stopped, and it is started.
    EXPECT_TRUE(Contains(result.out, "The pending reset had stopped these services:\n"
                                     "   a.service\nStarted a.service.\n"))
        << result.out;
    EXPECT_EQ(sandbox.Calls(), std::string(kIsEnabled) +
                                   "systemctl disable -q reset-qx-config-init.service\n"
                                   "systemctl daemon-reload\n"
                                   "systemctl is-active -q a.service\n"
                                   "systemctl is-active -q b.service\n"
                                   "systemctl start a.service\n");
}

TEST(Cancel, AHalfPresentCleanupIsRemovedToo) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutArchives(sandbox);
    PutPendingReset(sandbox);
    // Only the script remains, so the cleanup is half present.
    fs::remove(sandbox.Upper(kUnit));
    const e2e::Result result = sandbox.Run({"--cancel", "--no-prompt"}, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(sandbox.Exists(kScript));
    // No unit: nothing to disable. Unattended, the services not running are started again.
    EXPECT_EQ(sandbox.Calls(), "systemctl daemon-reload\n"
                               "systemctl is-active -q a.service\n"
                               "systemctl is-active -q b.service\n"
                               "systemctl start a.service\n"
                               "systemctl start b.service\n");
    // The cancellation is still logged, although there was no unit to disable.
    EXPECT_TRUE(Contains(sandbox.Read(kLog), "Pending reset cancelled: ")) << sandbox.Read(kLog);
}

TEST(Cancel, WhileAResetIsInProgressChangesNothing) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutEverything(sandbox);
    const std::string before = sandbox.Snapshot();
    // The reset waits at its question for three seconds, then reads no and ends.
    const e2e::Result result = sandbox.RunInside(
        {"bash", "-c",
         "(sleep 3 | \"$0\" >/dev/null 2>&1) & sleep 1; \"$0\" --cancel --no-prompt </dev/null; "
         "echo \"status=$?\"; wait",
         e2e::Sandbox::ProgramPath()});
    EXPECT_TRUE(Contains(result.out, "Another run of the Kelmant Utility is in progress."))
        << result.out;
    // The --cancel run ends with 75 and prints the message about the run in progress.
    EXPECT_TRUE(Contains(result.out, "status=75\n")) << result.out;
    // The first run also changed nothing: reading end of input at its question, it ended without a
    // reset.
    EXPECT_EQ(sandbox.Snapshot(), before);
    EXPECT_EQ(sandbox.Calls(), "");
}

// A whole reset, then what --status and --cancel make of it.
TEST(Cancel, AfterARealReset) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "cal");
    // kConfigDirectory ends with a slash, so the file name is appended to it directly. The file
    // names one path and two services.
    sandbox.PutFile(std::string(kConfigDirectory) + "acq.ini",
                    "[Paths]\np=/var/local/tarvane/acq/calibration.ini\n"
                    "[Services]\ns1=running.service\ns2=idle.service\n");
    // Only running.service is active when the reset runs, so it is the only one the run stops and
    // records.
    sandbox.SetActive("running.service");
    ASSERT_EQ(sandbox.Run({"--no-prompt"}, "").status, 0);
    // The stand-in's enable leaves no trace; the unit is enabled as the real one would be.
    sandbox.SetEnabled(kUnitName);
    // Truncating the state file marks no service as active, so running.service now reads as
    // stopped.
    std::ofstream(sandbox.Directory() / "state" / "active", std::ios::trunc);
    // The reset's own calls are cleared, so the checks below see only --status and --cancel.
    sandbox.ClearCalls();

    const e2e::Result status = sandbox.Run({"--status"}, "");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(Contains(status.out, "   The unit runs before the services: running.service "
                                     "idle.service\n"))
        << status.out;
    // The output's last line, for the reset's archive, reports one item: the single configured
    // file.
    EXPECT_TRUE(std::regex_search(status.out, std::regex(R"(  1 item\n$)"))) << status.out;

    const e2e::Result cancel = sandbox.Run({"--cancel"}, "y\ny\n");
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    // The cancellation lists the removal it drops, indented by six spaces.
    EXPECT_TRUE(Contains(cancel.out, "      /var/local/tarvane/acq/calibration.ini\n"));
    // The manifest says which service the run stopped: the idle one was left as it was.
    EXPECT_TRUE(Contains(cancel.out, "these services:\n   running.service\n\n")) << cancel.out;
    EXPECT_TRUE(Contains(sandbox.Calls(), "systemctl start running.service\n"));
    EXPECT_FALSE(Contains(sandbox.Calls(), "start idle.service"));
    EXPECT_FALSE(sandbox.Exists(kUnit));
    EXPECT_FALSE(sandbox.Exists(kScript));
    // The file is still there: the reset would have removed it only at boot, and the cancellation
    // kept that from happening.
    EXPECT_TRUE(sandbox.Exists("/var/local/tarvane/acq/calibration.ini"));

    const e2e::Result after = sandbox.Run({"--status"}, "");
    EXPECT_EQ(after.status, 3) << after.err;
    EXPECT_TRUE(Contains(after.out, "#\n\nNo reset is pending.\n\n")) << after.out;
    // The cancellation is now shown in the history of the next --status.
    EXPECT_TRUE(Contains(after.out, "   Pending reset cancelled: ")) << after.out;
}

const char kOlderScript[] = "/var/tmp/reset-qx-config-reboot-script";

// A unit as this program writes it, running `script`.
std::string UnitRunning(const std::string& script) {
    // A unit in the program's format that runs `script` and orders itself before a.service. The
    // text has a space after "a.service" and no final newline.
    return "[Unit]\nDescription = Run script on Reboot\nBefore=a.service \n"
           "RequiresMountsFor=" +
           script + "\n[Service]\nType=oneshot\nExecStart=/bin/bash " + script +
           "\n[Install]\nWantedBy=multi-user.target";
}

// An enabled unit is a pending reset whatever script it runs; the output names that script and
// warns of what makes it unsafe.
TEST(Status, AnEnabledUnitRunningAnotherScriptIsPendingAndWarned) {
    E2E_REQUIRE_SANDBOX();
    // The opening of the warning that the script is not at this program's place; each case adds
    // its own reason.
    const std::string notOurs = "   Warning: this program puts its script at "
                                "/var/lib/resetqxconfig/reset-qx-config-reboot-script; ";
    const struct {
        const char* name;
        std::string script;
        std::vector<std::string> says;
    } cases[] = {
        {"the older form",
         kOlderScript,
         {notOurs + "older versions put it in a folder any user can write.\n",
          "   Warning: the script's folder /var/tmp is writable by group or others: others can "
          "decide what runs as root at the next boot.\n",
          "   Warning: the script /var/tmp/reset-qx-config-reboot-script is not one this program "
          "writes: what it does cannot be told.\n"}},
        {"another script",
         "/etc/other/script",
         {notOurs + "this unit runs another one.\n",
          "   Warning: the script /etc/other/script is not one this program writes: what it does "
          "cannot be told.\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        sandbox.PutFile(kUnit, UnitRunning(c.script));
        // The script exists and is executable, so only its place and its contents are judged.
        sandbox.PutFile(c.script, "#!/bin/bash\nrm -rf /var/local/tarvane\n", 0755);
        sandbox.SetEnabled(kUnitName);
        const e2e::Result result = sandbox.Run({"--status"}, "");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(Contains(result.out, "#\n\nA reset is pending since ")) << result.out;
        EXPECT_TRUE(Contains(result.out, "   The unit runs the script " + c.script + ".\n"))
            << result.out;
        for (const std::string& line : c.says) {
            EXPECT_TRUE(Contains(result.out, line)) << result.out;
        }
        // The folder warning appears only for the older form; the other script's folder gets no
        // such warning.
        EXPECT_EQ(Contains(result.out, "folder"), c.script == kOlderScript) << result.out;
        // The service list is taken from the unit's Before= line, with its trailing space dropped.
        EXPECT_TRUE(Contains(result.out, "   The unit runs before the services: a.service\n"));
    }
    {
        // Put there by another user, as anyone may in /var/tmp.
        e2e::Sandbox sandbox;
        sandbox.PutFile(kUnit, UnitRunning(kOlderScript));
        sandbox.PutFile(kOlderScript, "#!/bin/bash\n", 0755);
        // uid and gid 65534 give the script to another user, so it is not a regular file of
        // root's.
        ASSERT_EQ(::chown(sandbox.Upper(kOlderScript).c_str(), 65534, 65534), 0);
        sandbox.SetEnabled(kUnitName);
        const e2e::Result result = sandbox.Run({"--status"}, "");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(Contains(result.out, "   Warning: the script "
                                         "/var/tmp/reset-qx-config-reboot-script is not a regular "
                                         "file of root's.\n"))
            << result.out;
    }
    // Enabled, its script not there yet: still what the next boot runs.
    e2e::Sandbox sandbox;
    sandbox.PutFile(kUnit, UnitRunning(kOlderScript));
    sandbox.SetEnabled(kUnitName);
    // Run as nobody, with no script at the path, the status is still 0.
    const e2e::Result result = sandbox.Run({"--status"}, "", e2e::User::Nobody);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(Contains(result.out, "   The script /var/tmp/reset-qx-config-reboot-script is not "
                                     "there: whatever is put there before the next boot runs.\n"))
        << result.out;
}

// --cancel disables and removes a unit of any form; of the script it ran, only the older form's,
// and only while it is root's own file.
TEST(Cancel, AUnitRunningAnotherScriptAndTheOlderFormsScript) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        std::string script;
        const char* owner;
        bool link;
        bool removed;
        std::string says;
    } cases[] = {
        {"older form, root's", kOlderScript, "root", false, true,
         "The script /var/tmp/reset-qx-config-reboot-script was removed.\n"},
        {"older form, another user's", kOlderScript, "nobody", false, false,
         "The script /var/tmp/reset-qx-config-reboot-script belongs to user 65534: it was left "
         "alone.\n"},
        {"older form, a link", kOlderScript, "root", true, false,
         "The script /var/tmp/reset-qx-config-reboot-script is a symbolic link: it was left "
         "alone.\n"},
        {"another script", "/etc/other/script", "root", false, false,
         "The script /etc/other/script that the unit ran is not this program's: it was left "
         "alone.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        sandbox.PutFile(kUnit, UnitRunning(c.script));
        // The file that the link case points at. It must be intact after every case.
        sandbox.PutFile("/etc/precious", "precious\n");
        if (c.link) {
            // /var/tmp is given mode 1777 (world-writable, with the sticky bit) before the link is
            // made in it.
            sandbox.PutDirectory("/var/tmp", 01777);
            fs::create_symlink("/etc/precious", sandbox.Upper(c.script));
        } else {
            sandbox.PutFile(c.script, "#!/bin/bash\n", 0755);
            if (std::string(c.owner) == "nobody") {
                ASSERT_EQ(::chown(sandbox.Upper(c.script).c_str(), 65534, 65534), 0);
            }
        }
        sandbox.SetEnabled(kUnitName);
        const e2e::Result result = sandbox.Run({"--cancel", "--no-prompt"}, "");
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(Contains(result.out, c.says)) << result.out;
        EXPECT_TRUE(Contains(result.out, "The pending reset was cancelled")) << result.out;
        EXPECT_FALSE(sandbox.Exists(kUnit));
        // symlink_status checks the link itself, so a removed link counts as gone even though its
        // target remains.
        EXPECT_EQ(fs::exists(fs::symlink_status(sandbox.Upper(c.script))), !c.removed);
        EXPECT_EQ(sandbox.Read("/etc/precious"), "precious\n");
        // There is no archive and so no manifest, so the unit's only service, a.service, is
        // queried and started.
        EXPECT_EQ(sandbox.Calls(), std::string(kIsEnabled) +
                                       "systemctl disable -q reset-qx-config-init.service\n"
                                       "systemctl daemon-reload\n"
                                       // Without a manifest, the unit's services not running.
                                       "systemctl is-active -q a.service\n"
                                       "systemctl start a.service\n");
        // Each message about the script is written to the log as well as to the console.
        EXPECT_TRUE(Contains(sandbox.Read(kLog), c.says)) << sandbox.Read(kLog);
    }
}

// A script that no unit runs is named with the command that removes it, and that command does.
TEST(Cancel, ALeftoverScriptIsNamedAndRemoved) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        std::string script;
        std::string says;
    } cases[] = {
        {"the older form's", kOlderScript,
         "No reset is pending, but a boot-time script is left over.\n"
         "   Left over, run by no unit: the script /var/tmp/reset-qx-config-reboot-script.\n"
         "   \"resetqxconfig --cancel\" removes what is left of it.\n"},
        {"this program's", kScript,
         "No reset is pending, but the boot-time cleanup is incomplete: the script "
         "/var/lib/resetqxconfig/reset-qx-config-reboot-script is there, the unit "
         "/etc/systemd/system/reset-qx-config-init.service is missing.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        // Mode 0700 and owned by root, which is how the tool leaves its scripts.
        sandbox.PutFile(c.script, "#!/bin/bash\n", 0700);
        const e2e::Result status = sandbox.Run({"--status"}, "");
        EXPECT_EQ(status.status, 3) << status.err;
        // The older form's script is reported as left over; this program's own script is reported
        // as an incomplete cleanup.
        EXPECT_TRUE(Contains(status.out, "#\n\n" + c.says)) << status.out;
        EXPECT_TRUE(
            Contains(status.out, "\"resetqxconfig --cancel\" removes what is left of it.\n"))
            << status.out;
        const e2e::Result cancel = sandbox.Run({"--cancel", "--no-prompt"}, "");
        EXPECT_EQ(cancel.status, 0) << cancel.out;
        EXPECT_FALSE(sandbox.Exists(c.script));
        // A second --cancel finds nothing left, so it ends with status 3.
        EXPECT_EQ(sandbox.Run({"--cancel", "--no-prompt"}, "").status, 3) << "nothing is left";
    }
    // Another user's file there is no script of this program's.
    e2e::Sandbox sandbox;
    sandbox.PutFile(kOlderScript, "#!/bin/bash\n", 0755);
    // Given to uid 65534, the file is not taken as this program's script: --cancel finds nothing
    // to cancel and leaves the file in place.
    ASSERT_EQ(::chown(sandbox.Upper(kOlderScript).c_str(), 65534, 65534), 0);
    EXPECT_EQ(sandbox.Run({"--cancel", "--no-prompt"}, "").status, 3);
    EXPECT_TRUE(sandbox.Exists(kOlderScript));
}

// A signal during --cancel ends it with 128 + N, the pending reset either untouched or cancelled
// as a whole, and no service started.
TEST(Cancel, ASignalLeavesThePendingResetWholeOrCancelled) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        const char* at;
        bool cancelled;
    } cases[] = {
        {"before the cancellation", "is-enabled", false},
        {"during systemctl disable", "disable", true},
    };
    // The fourth field of /proc/$PPID/stat is the parent of the hook's parent: the process that
    // runs systemctl. SIGTERM is sent to it.
    const std::string signal =
        "read -r _ _ _ program _ </proc/$PPID/stat && kill -TERM \"$program\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutEverything(sandbox);
        const std::string script = sandbox.Read(kScript);
        const std::string unit = sandbox.Read(kUnit);
        // The hook sends the signal only when systemctl's verb is the case's verb.
        sandbox.SetHook(std::string("[[ $1 == systemctl && $2 == ") + c.at + " ]] && " + signal);
        const e2e::Result result = sandbox.Run({"--cancel", "--no-prompt"}, "");
        // The status is 128 plus the signal number, so SIGTERM (15) gives 143.
        EXPECT_EQ(result.status, 128 + 15) << result.out;
        EXPECT_TRUE(Contains(result.out, "\033[31mThe Kelmant Utility was interrupted.\033[0m\n"))
            << result.out;
        // No service is started in either case.
        EXPECT_FALSE(Contains(sandbox.Calls(), "start")) << sandbox.Calls();
        if (c.cancelled) {
            EXPECT_FALSE(sandbox.Exists(kUnit));
            EXPECT_FALSE(sandbox.Exists(kScript));
            // When the signal arrives during the disable, the run still completes the
            // cancellation, the reload included, and logs both the cancellation and the signal.
            EXPECT_TRUE(Contains(sandbox.Calls(), "systemctl daemon-reload\n"));
            const std::string log = sandbox.Read(kLog);
            EXPECT_TRUE(Contains(log, "Pending reset cancelled: ")) << log;
            EXPECT_TRUE(Contains(log, "Run interrupted by signal 15.\n")) << log;
        } else {
            EXPECT_EQ(sandbox.Read(kScript), script);
            EXPECT_EQ(sandbox.Read(kUnit), unit);
            // When the signal arrives during the enablement query, the unit and the script keep
            // their exact contents, and that query is the only call made.
            EXPECT_EQ(sandbox.Calls(), kIsEnabled);
        }
    }
}

} // namespace
