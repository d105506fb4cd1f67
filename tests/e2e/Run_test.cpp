// Whole reset runs in the sandbox: console, history log, boot-time script and unit, the calls of
// the stand-ins, the backup root and the archive, compared with golden files under golden/run/.
// E2E_UPDATE_GOLDEN=1 rewrites the golden files from the actual output (review them before
// committing).
#include "tests/e2e/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e::paths;

namespace fs = std::filesystem;

// Replaces what changes from run to run: the times of the history log, the name of the run's
// backup directory, generated identifiers, and the line numbers of throw sites.
std::string Normalize(const std::string& text) {
    static const std::regex time(R"(\d{2}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
    static const std::regex run(R"(\d{4}_\d{2}_\d{2}_\d{6})");
    static const std::regex id(
        R"(\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})");
    static const std::regex site(R"(\(([^ ()]+):\d+\))");
    // The archive's size, which the boot-time script checks, depends on zip's own layout.
    static const std::regex size(R"re(\)" == [0-9]+ \]\])re");
    std::string result = std::regex_replace(text, time, "<TIME>");
    result = std::regex_replace(result, size, ")\" == <SIZE> ]]");
    result = std::regex_replace(result, run, "<RUN>");
    result = std::regex_replace(result, id, "{<ID>}");
    return std::regex_replace(result, site, "($1:<LINE>)");
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares the normalised text with golden/run/<relative>, byte for byte.
void ExpectGolden(const std::string& relative, const std::string& actual) {
    const fs::path path = fs::path(E2E_GOLDEN_DIR) / "run" / relative;
    const std::string normalized = Normalize(actual);
    if (std::getenv("E2E_UPDATE_GOLDEN") != nullptr) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << normalized;
    }
    ASSERT_TRUE(fs::exists(path)) << "no golden file " << path;
    EXPECT_EQ(normalized, ReadFile(path)) << "golden file " << path;
}

std::string ReadOrAbsent(const e2e::Sandbox& sandbox, const std::string& path) {
    if (fs::is_directory(fs::symlink_status(sandbox.Upper(path)))) {
        return "<directory>\n";
    }
    return sandbox.Exists(path) ? sandbox.Read(path) : std::string("<absent>\n");
}

bool IsWhiteout(const struct stat& info) {
    return S_ISCHR(info.st_mode) && major(info.st_rdev) == 0 && minor(info.st_rdev) == 0;
}

std::string Mode(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return "?";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return mode;
}

// Content on one line: line ends and backslashes escaped.
std::string Escaped(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += "\\n";
        } else if (c == '\\') {
            result += "\\\\";
        } else {
            result += c;
        }
    }
    return result;
}

// `root` and every entry under it in the upper directories, sorted, one a line: directories with a
// trailing "/" and their mode (the modes are the point of the backup root), files with their
// size and content. Whiteouts (removals inside) are left out.
std::string Listing(const e2e::Sandbox& sandbox, const std::string& root, bool contents) {
    const fs::path top = sandbox.Upper(root);
    if (!fs::exists(fs::symlink_status(top))) {
        return "";
    }
    std::vector<std::string> lines{root + "/ " + Mode(top)};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) != 0 || IsWhiteout(info)) {
            continue;
        }
        const std::string name = root + "/" + entry.path().lexically_relative(top).string();
        if (S_ISDIR(info.st_mode)) {
            lines.push_back(name + "/ " + Mode(entry.path()));
        } else if (S_ISLNK(info.st_mode)) {
            lines.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
        } else if (contents) {
            lines.push_back(name + " [" + Escaped(ReadFile(entry.path())) + "]");
        } else {
            lines.push_back(name);
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The members of every archive this run made (named after a run's directory), read with unzip
// inside the sandbox; sorted, since zip stores them in the order the directory listing gave.
std::string ArchiveMembers(e2e::Sandbox& sandbox, const std::set<std::string>& placed = {}) {
    static const std::regex archiveName(R"(\d{4}_\d{2}_\d{2}_\d{6}\.zip)");
    const fs::path root = sandbox.Upper(kBackupRoot);
    if (!fs::is_directory(root)) {
        return "";
    }
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, archiveName) && placed.count(name) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        const e2e::Result unzip =
            sandbox.RunInside({"unzip", "-Z1", std::string(kBackupRoot) + "/" + name});
        EXPECT_EQ(unzip.status, 0) << unzip.err;
        text += name + ":\n";
        for (const std::string& member : SortedLines(unzip.out)) {
            text += "  " + member + "\n";
        }
    }
    return text;
}

// Runs the program as root with the given umask (the sandbox passes the test's own otherwise).
e2e::Result RunProgram(e2e::Sandbox& sandbox, const std::vector<std::string>& args,
                       const std::string& input, const std::string& umask = "022",
                       const std::vector<std::string>& env = {}) {
    std::vector<std::string> command{"sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\"",
                                     e2e::Sandbox::ProgramPath()};
    command.insert(command.end(), args.begin(), args.end());
    return sandbox.RunInside(command, input, e2e::User::Root, env);
}

// Compares everything one run leaves behind with golden/run/<name>/.
void ExpectRun(e2e::Sandbox& sandbox, const e2e::Result& result, const std::string& name,
               int status, const std::set<std::string>& placedArchives = {}) {
    SCOPED_TRACE("golden/run/" + name);
    EXPECT_EQ(result.status, status) << result.err;
    ExpectGolden(name + "/console.txt", result.out);
    ExpectGolden(name + "/stderr.txt", result.err);
    ExpectGolden(name + "/history.log", ReadOrAbsent(sandbox, kLog));
    ExpectGolden(name + "/script", ReadOrAbsent(sandbox, kScript));
    ExpectGolden(name + "/unit", ReadOrAbsent(sandbox, kUnit));
    ExpectGolden(name + "/calls", sandbox.Calls());
    ExpectGolden(name + "/backups.txt", Listing(sandbox, kDataDirectory, false));
    ExpectGolden(name + "/members.txt", ArchiveMembers(sandbox, placedArchives));
}

// Runs the boot-time script inside the sandbox as systemd would and returns, one a line, what it
// removed from /etc, /var and /usr/share; fails the test when it added or changed anything but
// the history log (which gains one line per path removed and a final one), ran a command other
// than disabling its unit, or printed anything.
std::string RunBootTimeScript(e2e::Sandbox& sandbox) {
    const std::string logBefore = ReadOrAbsent(sandbox, kLog);
    std::string before;
    for (const char* root : {"/etc", "/var", "/usr/share"}) {
        before += Listing(sandbox, root, true);
    }
    sandbox.ClearCalls();
    sandbox.SetHook("");
    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_EQ(boot.out, "");
    EXPECT_EQ(boot.err, "");
    // A command substitution run by mistake would show among the calls or in the working
    // directory.
    EXPECT_EQ(sandbox.Calls(), "systemctl disable reset-qx-config-init.service\n");
    EXPECT_TRUE(fs::is_empty(sandbox.Directory() / "cwd"));
    std::string after;
    for (const char* root : {"/etc", "/var", "/usr/share"}) {
        after += Listing(sandbox, root, true);
    }
    std::vector<std::string> beforeLines = SortedLines(before);
    std::vector<std::string> afterLines = SortedLines(after);
    for (std::vector<std::string>* lines : {&beforeLines, &afterLines}) {
        std::erase_if(*lines, [](const std::string& line) {
            return line.starts_with(std::string(kLog) + " [");
        });
    }
    const std::string logAfter = ReadOrAbsent(sandbox, kLog);
    EXPECT_TRUE(logAfter.starts_with(logBefore)) << logAfter;
    std::istringstream logAdded(logAfter.substr(std::min(logBefore.size(), logAfter.size())));
    std::vector<std::string> logLines;
    for (std::string line; std::getline(logAdded, line);) {
        logLines.push_back(line);
    }
    EXPECT_FALSE(logLines.empty()) << "the cleanup logged no outcome";
    if (!logLines.empty()) {
        EXPECT_EQ(logLines.back(), "Boot-time cleanup finished: " +
                                       std::to_string(logLines.size() - 1) + " removed.");
    }
    for (std::size_t i = 0; i + 1 < logLines.size(); ++i) {
        EXPECT_TRUE(logLines[i].starts_with("Boot-time cleanup removed: /")) << logLines[i];
    }
    std::vector<std::string> added;
    std::set_difference(afterLines.begin(), afterLines.end(), beforeLines.begin(),
                        beforeLines.end(), std::back_inserter(added));
    EXPECT_EQ(added, std::vector<std::string>{});
    std::vector<std::string> removedLines;
    std::set_difference(beforeLines.begin(), beforeLines.end(), afterLines.begin(),
                        afterLines.end(), std::back_inserter(removedLines));
    std::string removed;
    for (const std::string& line : removedLines) {
        removed += line + "\n";
    }
    return removed;
}

// One component's reset configuration file and the file it names, so that a run has something
// to back up.
void PutOneConfiguredFile(e2e::Sandbox& sandbox) {
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "[Calibration]\ndate=2026-01-15\n");
    sandbox.PutFile(std::string(kConfigDirectory) + "acq.ini",
                    "[Paths]\npath1=/var/local/tarvane/acq/calibration.ini\n");
}

// Sets the modification time of a file placed in the upper directories.
void SetModificationTime(e2e::Sandbox& sandbox, const std::string& path, std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, sandbox.Upper(path).c_str(), times, 0), 0) << path;
}

// A stop that succeeds makes the unit inactive, as systemd would.
const char kStopDeactivates[] = R"(
if [[ $1 == systemctl && $2 == stop && ! -f $SANDBOX_DIR/state/exit/systemctl-stop/$3 ]]; then
    grep -vxF -- "$3" "$SANDBOX_DIR/state/active" >"$SANDBOX_DIR/state/active.new" || true
    mv -- "$SANDBOX_DIR/state/active.new" "$SANDBOX_DIR/state/active"
fi
)";

TEST(ResetRun, NothingConfiguredTouchesNoService) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "nothing_configured", 0);
}

TEST(ResetRun, ServicesStoppedFailedSkippedAndRecorded) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    // The store server is enabled but not running; "stopping.service" is named twice and is no
    // longer active the second time.
    sandbox.PutFile(std::string(kConfigDirectory) + "services.ini", "[Services]\n"
                                                                    "s1=failing.service\n"
                                                                    "s2=stopping.service\n"
                                                                    "s3=stopping.service\n"
                                                                    "s4=idle1.service\n"
                                                                    "s5=idle2.service\n");
    sandbox.SetEnabled("qxzrssvr.service");
    sandbox.SetActive("failing.service");
    sandbox.SetActive("stopping.service");
    sandbox.SetStopExit("failing.service", 5);
    sandbox.SetHook(kStopDeactivates);
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "services", 6);
}

TEST(ResetRun, ConfigurationFilesReadInNameOrder) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const std::string dir = kConfigDirectory;
    // 'b.ini' sorts after 'a.ini'; the key 'one' repeated keeps its first place with the last
    // value; "" is an empty value; the section header is written loosely.
    sandbox.PutFile(dir + "b.ini",
                    "[Services]\nsvc=b.service\n[Paths]\np=/var/local/tarvane/b1.conf\n");
    sandbox.PutFile(dir + "a.ini", "[ paths ]\n"
                                   "one=/var/local/tarvane/a1.conf\n"
                                   "two=/var/local/tarvane/a2.conf\n"
                                   "one=/var/local/tarvane/a3.conf\n"
                                   "empty=\"\"\n"
                                   "[Services]\n"
                                   "svc=a.service\n");
    // Not matched by "*.ini": upper-case extension, a further extension.
    sandbox.PutFile(dir + "c.INI",
                    "[Services]\nsvc=upper.service\n[Paths]\np=/var/local/tarvane/upper.conf\n");
    sandbox.PutFile(dir + "d.ini.bak",
                    "[Services]\nsvc=bak.service\n[Paths]\np=/var/local/tarvane/bak.conf\n");
    for (const char* name :
         {"a1.conf", "a2.conf", "a3.conf", "b1.conf", "upper.conf", "bak.conf"}) {
        sandbox.PutFile(std::string("/var/local/tarvane/") + name, std::string(name) + "\n");
    }
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "configuration_files", 0);
}

struct RebootCase {
    const char* name;
    std::string input;
    int rebootExit;
    int status;
};

TEST(ResetRun, RebootQuestionAnswers) {
    E2E_REQUIRE_SANDBOX();
    const RebootCase cases[] = {
        {"reboot_declined", "n\n", 0, 0},
        {"reboot_after_x", "x\ny\n", 0, 0},
        // The reboot the operator asked for did not happen.
        {"reboot_fails", "y\n", 1, 6},
        {"reboot_end_of_input", "", 0, 0},
    };
    for (const RebootCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutOneConfiguredFile(sandbox);
        sandbox.SetRebootExit(c.rebootExit);
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, c.input);
        ExpectRun(sandbox, result, c.name, c.status);
    }
}

TEST(ResetRun, BootTimeCleanupThatCannotBeWritten) {
    E2E_REQUIRE_SANDBOX();
    // A plain file where the unit's directory belongs; a directory where the script goes.
    const struct {
        const char* name;
        const char* blocked;
        bool directory;
    } cases[] = {{"unit_unwritable", "/etc/systemd/system", false},
                 {"script_unwritable", kScript, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutOneConfiguredFile(sandbox);
        if (c.directory) {
            sandbox.PutDirectory(c.blocked);
        } else {
            sandbox.PutFile(c.blocked, "not a directory\n");
        }
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
        ExpectRun(sandbox, result, c.name, 6);
    }
}

struct PlacedArchive {
    const char* name;
    int day; // of January 2020, as the modification time
};

struct PruneCase {
    const char* name;
    std::vector<PlacedArchive> archives;
    bool copies = true; // the run backs up a configured file
};

TEST(ResetRun, PruningKeepsTheFiveNewestArchives) {
    E2E_REQUIRE_SANDBOX();
    const PruneCase cases[] = {
        // With this run's archive seven: the two oldest go, whatever their names say.
        {"prune_seven",
         {{"2030_01_01_000000.zip", 1},
          {"a.zip", 2},
          {"c.zip", 3},
          {"z.zip", 4},
          {"b.zip", 5},
          {"y.zip", 6}}},
        // Six in all; of the two oldest, which have equal times, the path that sorts greater
        // counts as newer and stays.
        {"prune_equal_times",
         {{"x.zip", 1}, {"y.zip", 1}, {"a.zip", 2}, {"b.zip", 2}, {"c.zip", 2}}},
        // Five archives dated in the future (a clock set back): this run's archive stays all the
        // same, and the oldest of the five goes.
        {"prune_future",
         {{"f1.zip", 30001},
          {"f2.zip", 30002},
          {"f3.zip", 30003},
          {"f4.zip", 30004},
          {"f5.zip", 30005}}},
        // A run that copied nothing makes no archive and prunes nothing.
        {"prune_nothing_copied",
         {{"a.zip", 1}, {"b.zip", 2}, {"c.zip", 3}, {"d.zip", 4}, {"e.zip", 5}, {"f.zip", 6}},
         false},
    };
    for (const PruneCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        if (c.copies) {
            PutOneConfiguredFile(sandbox);
        }
        std::set<std::string> placed;
        for (const PlacedArchive& archive : c.archives) {
            const std::string path = std::string(kBackupRoot) + "/" + archive.name;
            sandbox.PutFile(path, std::string("placed ") + archive.name + "\n");
            SetModificationTime(sandbox, path,
                                1577836800 + static_cast<std::time_t>(archive.day - 1) * 86400);
            placed.insert(archive.name);
        }
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
        ExpectRun(sandbox, result, c.name, 0, placed);
    }
}

TEST(ResetRun, ZipMissingLeavesNothingPendingWhateverTheUmask) {
    E2E_REQUIRE_SANDBOX();
    for (const char* umask : {"0", "077"}) {
        SCOPED_TRACE(std::string("umask ") + umask);
        e2e::Sandbox sandbox;
        PutOneConfiguredFile(sandbox);
        sandbox.HideProgram("zip");
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n", umask);
        // No script, no unit, no enable; the unarchived copy is gone, the original stays.
        ExpectRun(sandbox, result, "zip_missing", 5);
        EXPECT_EQ(sandbox.Run({"--status"}, "").status, 3) << "nothing is pending";
    }
}

TEST(ResetRun, FreshSystemThenASecondRunAppendsToTheHistoryLog) {
    E2E_REQUIRE_SANDBOX();
    if (fs::exists(kDataDirectory)) {
        GTEST_SKIP() << "*** this machine already has " << kDataDirectory
                     << ": no fresh system to start from ***";
    }
    e2e::Sandbox sandbox;
    const e2e::Result first = RunProgram(sandbox, {"--no-prompt"}, "n\n", "077");
    ExpectRun(sandbox, first, "fresh_first_run", 0);
    sandbox.ClearCalls();
    const e2e::Result second = RunProgram(sandbox, {"--no-prompt"}, "n\n", "0");
    ExpectRun(sandbox, second, "fresh_second_run", 0);
}

TEST(ResetRun, NothingItWritesIsWritableByOthersUnderAnOpenUmask) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n", "0");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::filesystem::path root = sandbox.Upper("/var/lib/resetqxconfig/ResetConfigs");
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        SCOPED_TRACE(entry.path().string());
        struct stat info {};
        ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0022, 0u);
        if (entry.path().extension() == ".zip") {
            // Copies of root-only files: the archive is its owner's alone.
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
        ++files;
    }
    EXPECT_EQ(files, 2) << "the history log and one archive";
}

TEST(ResetRun, BootTimeScriptRemovesExactlyTheScheduledPaths) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
    sandbox.PutFile("/var/local/tarvane/zrs/Data/channels/ch0.cfg", "gain=2\n");
    sandbox.PutFile("/var/local/tarvane/zrs/DataDictionaries/dictionary.xml", "<d/>\n");
    sandbox.PutFile("/var/local/tarvane/zrs/keep.txt", "not scheduled\n");
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "date=2026-01-15\n");
    sandbox.PutFile("/var/local/tarvane/acq/with blank \"q\" $(systemctl poke) `systemctl kick`\\",
                    "odd\n");
    sandbox.PutFile("/var/local/tarvane/acq/with", "neighbour\n");
    sandbox.PutFile("/var/local/tarvane/acq/keep.ini", "not scheduled\n");
    sandbox.PutFile(
        std::string(kConfigDirectory) + "acq.ini",
        "[Services]\ns=qxacqd.service\n"
        "[Paths]\n"
        "p1=/var/local/tarvane/acq/calibration.ini\n"
        "p2=/var/local/tarvane/acq/with blank \"q\" $(systemctl poke) `systemctl kick`\\\n"
        "p3=/var/local/tarvane/acq/missing.ini\n");
    sandbox.SetEnabled("qxzrssvr.service");
    sandbox.SetActive("qxzrssvr.service");
    sandbox.SetActive("qxacqd.service");
    sandbox.SetHook(kStopDeactivates);
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "complete_run", 0);

    ExpectGolden("complete_run/removed_at_boot.txt", RunBootTimeScript(sandbox));
}

// Exceptions that leave a step reach the run sequence's guard: the step's error line, and the
// run goes on.
TEST(ResetRun, HistoryLogUnwritableWhileStoppingServices) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile(std::string(kConfigDirectory) + "services.ini",
                    "[Services]\ns1=first.service\ns2=second.service\ns3=third.service\n");
    // The services after the failing log line are still stopped and ordered after the cleanup.
    sandbox.SetActive("third.service");
    // The log turns into a directory just before the second skip line and comes back when the
    // unit is enabled, so that the end of the run is logged again.
    sandbox.SetHook(std::string("log=") + kLog + R"(
if [[ $* == 'systemctl is-active -q second.service' ]]; then
    mv -- "$log" "$log.saved" && mkdir -- "$log"
elif [[ $2 == enable ]]; then
    rmdir -- "$log" && mv -- "$log.saved" "$log"
fi
)");
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "log_write_fails", 6);
}

TEST(ResetRun, InvalidUtf8InAServiceName) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    sandbox.PutFile(std::string(kConfigDirectory) + "a.ini", "[Services]\ns=a.service\n");
    sandbox.PutFile(std::string(kConfigDirectory) + "b.ini", "[Services]\ns=bad\xff.service\n");
    sandbox.SetActive("a.service");
    // The value that is no UTF-8 is skipped alone and named in the history log; the other
    // service is stopped and the unit ordered before it.
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "invalid_utf8_service", 0);
}

TEST(ResetRun, StandardDirectoryLookupFails) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    // The test relocation provider answers with a failure, so that every standard-directory
    // lookup throws.
    const e2e::Result result =
        RunProgram(sandbox, {"--no-prompt"}, "n\n", "022",
                   {std::string("LD_LIBRARY_PATH=") + E2E_RELOCATION_PROVIDER_DIR,
                    "QXTEST_RELOC=sharedstatedir=!"});
    ExpectRun(sandbox, result, "lookup_fails", 5);
}

TEST(ResetRun, RelocatedSharedStateDirectory) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    const e2e::Result result =
        RunProgram(sandbox, {"--no-prompt"}, "n\n", "022",
                   {std::string("LD_LIBRARY_PATH=") + E2E_RELOCATION_PROVIDER_DIR,
                    "QXTEST_RELOC=sharedstatedir=/var/opt/qxstate"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(sandbox.Exists(kDataDirectory));
    ExpectGolden("relocated/backups.txt", Listing(sandbox, "/var/opt/qxstate", false));
    ExpectGolden(
        "relocated/history.log",
        ReadOrAbsent(sandbox, "/var/opt/qxstate/resetqxconfig/ResetConfigs/ResetHistory.log"));
}

// --- What is removed at the next boot is exactly what was backed up, byte for byte. ---

// The content of one archive member, looked up by its exact stored name.
std::string MemberContent(e2e::Sandbox& sandbox, const std::string& archive,
                          const std::string& member) {
    const e2e::Result unzip = sandbox.RunInside({"unzip", "-p", archive, member});
    EXPECT_EQ(unzip.status, 0) << member << ": " << unzip.err;
    return unzip.out;
}

// The only archive of the backup root named after a run, or "" when there is none.
std::string RunArchive(const e2e::Sandbox& sandbox) {
    static const std::regex archiveName(R"(\d{4}_\d{2}_\d{2}_\d{6}\.zip)");
    const fs::path root = sandbox.Upper(kBackupRoot);
    std::string found;
    if (fs::is_directory(root)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (std::regex_match(name, archiveName)) {
                EXPECT_EQ(found, "") << "more than one archive";
                found = std::string(kBackupRoot) + "/" + name;
            }
        }
    }
    return found;
}

TEST(BackupIntegrity, NamesTravelAsBytesWhateverTheLocale) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const std::string store = "/var/local/tarvane/zrs/";
    // UTF-8 of two to four bytes, a Latin-1 byte and bytes that are no UTF-8 at all; hidden
    // entries; neighbours whose names a lossy conversion would produce.
    const std::vector<std::pair<std::string, std::string>> files = {
        {store + "Data/caf\xc3\xa9.txt", "utf-8\n"},
        {store + "Data/\xe2\x82\xac \xf0\x9f\x93\x81/inner", "deep\n"},
        {store + "Data/raw\xe9\xff\xfe.bin", "latin-1 and invalid\n"},
        {store + "Data/.lock", "pid 42\n"},
        {store + "Data/.cache/index", "cached\n"},
        {store + "DataDictionaries/d\xc3\xaf"
                 "ct.xml",
         "<d/>\n"},
        {"/etc/tarvane/na\xc3\xafve.conf", "naive\n"},
        {"/etc/tarvane/old\xe9.conf", "latin-1\n"},
        {"/etc/tarvane/na?ve.conf", "neighbour\n"},
        {"/etc/tarvane/old?.conf", "neighbour\n"},
    };
    for (const auto& [path, content] : files) {
        sandbox.PutFile(path, content);
    }
    sandbox.PutFile(std::string(kConfigDirectory) + "names.ini",
                    "[Paths]\np1=/etc/tarvane/na\xc3\xafve.conf\np2=/etc/tarvane/old\xe9.conf\n");
    // The plain C locale: no conversion of the locale may touch a name.
    const e2e::Result result =
        RunProgram(sandbox, {"--no-prompt"}, "n\n", "022", {"LANG=C", "LC_ALL=C"});
    ExpectRun(sandbox, result, "names_as_bytes", 0);

    const std::string archive = RunArchive(sandbox);
    ASSERT_NE(archive, "");
    const std::vector<std::pair<std::string, std::string>> members = {
        {"Data/caf\xc3\xa9.txt", "utf-8\n"},
        {"Data/\xe2\x82\xac \xf0\x9f\x93\x81/inner", "deep\n"},
        {"Data/raw\xe9\xff\xfe.bin", "latin-1 and invalid\n"},
        {"Data/.lock", "pid 42\n"},
        {"Data/.cache/index", "cached\n"},
        {"DataDictionaries/d\xc3\xaf"
         "ct.xml",
         "<d/>\n"},
        {"na\xc3\xafve.conf", "naive\n"},
        {"old\xe9.conf", "latin-1\n"},
    };
    for (const auto& [member, content] : members) {
        EXPECT_EQ(MemberContent(sandbox, archive, member), content) << member;
    }
    ExpectGolden("names_as_bytes/removed_at_boot.txt", RunBootTimeScript(sandbox));
}

// Creates a FIFO or a device node in the upper directories.
void PlaceNode(e2e::Sandbox& sandbox, const std::string& path, mode_t mode, dev_t device = 0) {
    sandbox.PutDirectory(fs::path(path).parent_path().string());
    ASSERT_EQ(mknod(sandbox.Upper(path).c_str(), mode, device), 0) << path;
}

void PlaceLink(e2e::Sandbox& sandbox, const std::string& path, const std::string& target) {
    sandbox.PutDirectory(fs::path(path).parent_path().string());
    fs::create_symlink(target, sandbox.Upper(path));
}

void PlaceSocketNode(e2e::Sandbox& sandbox, const std::string& path) {
    PlaceNode(sandbox, path, S_IFSOCK | 0600);
}

TEST(BackupIntegrity, LinksAndSpecialFilesInTheStoreNeverLeadOutOfIt) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const std::string data = "/var/local/tarvane/zrs/Data/";
    sandbox.PutFile(data + "system.zdb", "store\n");
    sandbox.PutFile("/etc/tarvane/secret.conf", "root only\n", 0600);
    PlaceLink(sandbox, data + "secret", "/etc/tarvane/secret.conf");
    PlaceLink(sandbox, data + "zero", "/dev/zero");
    PlaceLink(sandbox, data + "root", "/");
    PlaceLink(sandbox, data + "sibling", "system.zdb");
    PlaceNode(sandbox, data + "fifo", S_IFIFO | 0600);
    PlaceSocketNode(sandbox, data + "socket");
    PlaceNode(sandbox, data + "null", S_IFCHR | 0600, makedev(1, 3));
    // A FIFO read or a device copied would hang the run or fill the disk.
    sandbox.SetTimeout(std::chrono::seconds(30));
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "links_and_other_nodes", 0);
    const std::string archive = RunArchive(sandbox);
    ASSERT_NE(archive, "");
    // A link is stored as a link: its content is the target text, never what it points to.
    EXPECT_EQ(MemberContent(sandbox, archive, "Data/secret"), "/etc/tarvane/secret.conf");
    EXPECT_EQ(MemberContent(sandbox, archive, "Data/zero"), "/dev/zero");
    EXPECT_EQ(MemberContent(sandbox, archive, "Data/sibling"), "system.zdb");
}

struct LinkedStoreCase {
    const char* name;
    const char* link;   // the store path that is a link
    const char* target; // the directory outside the store it points to
};

TEST(BackupIntegrity, AStoreDirectoryThatIsALinkIsNeitherFollowedNorScheduled) {
    E2E_REQUIRE_SANDBOX();
    const LinkedStoreCase cases[] = {
        {"store_data_is_a_link", "/var/local/tarvane/zrs/Data", "/etc/tarvane/outside"},
        {"store_zrs_is_a_link", "/var/local/tarvane/zrs", "/etc/tarvane/outside"},
    };
    for (const LinkedStoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        sandbox.PutFile(std::string(c.target) + "/keep.conf", "outside\n");
        sandbox.PutFile(std::string(c.target) + "/Data/keep.zdb", "outside\n");
        sandbox.PutFile("/var/local/tarvane/zrs/DataDictionaries/dictionary.xml", "<d/>\n");
        if (std::string(c.link) == "/var/local/tarvane/zrs") {
            fs::remove_all(sandbox.Upper(c.link));
        }
        PlaceLink(sandbox, c.link, c.target);
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
        ExpectRun(sandbox, result, c.name, 6);
        ExpectGolden(std::string(c.name) + "/removed_at_boot.txt", RunBootTimeScript(sandbox));
        EXPECT_EQ(sandbox.Read(std::string(c.target) + "/keep.conf"), "outside\n");
        EXPECT_EQ(sandbox.Read(std::string(c.target) + "/Data/keep.zdb"), "outside\n");
    }
}

TEST(BackupIntegrity, AConfiguredFileNamedLikeTheStoreCopyKeepsBoth) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
    sandbox.PutFile("/etc/tarvane/Data", "configured\n");
    sandbox.PutFile(std::string(kConfigDirectory) + "data.ini", "[Paths]\np=/etc/tarvane/Data\n");
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "configured_data", 0);
    const std::string archive = RunArchive(sandbox);
    ASSERT_NE(archive, "");
    EXPECT_EQ(MemberContent(sandbox, archive, "Data/system.zdb"), "store\n");
    const e2e::Result unzip = sandbox.RunInside({"unzip", "-Z1", archive});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(unzip.out, match, std::regex(R"((\{[-0-9A-F]{36}\}Data)\n)")))
        << unzip.out;
    EXPECT_EQ(MemberContent(sandbox, archive, match[1].str()), "configured\n");
}

TEST(BackupIntegrity, AZipThatWritesNoArchiveSchedulesNothing) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    sandbox.HideProgram("zip");
    const fs::path zip = sandbox.Directory() / "bin" / "zip";
    std::ofstream(zip) << "#!/bin/sh\nexit 0\n";
    fs::permissions(zip, fs::perms(0755));
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "zip_writes_nothing", 5);
}

TEST(BackupIntegrity, AnArchiveStoredInAnotherOrderPassesWhenComplete) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/a.zdb", "a\n");
    sandbox.PutFile("/var/local/tarvane/zrs/Data/sub/b.zdb", "b\n");
    sandbox.PutFile("/var/local/tarvane/zrs/DataDictionaries/c.xml", "c\n");
    sandbox.HideProgram("zip");
    // Every entry, in the reverse of the order a walk gives.
    const fs::path zip = sandbox.Directory() / "bin" / "zip";
    std::ofstream(zip) << "#!/bin/sh\nfind . -mindepth 1 | sort -r | sed 's|^\\./||' | "
                          "/usr/bin/zip -qy \"$2\" -@\n";
    fs::permissions(zip, fs::perms(0755));
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string archive = RunArchive(sandbox);
    ASSERT_NE(archive, "");
    const e2e::Result unzip = sandbox.RunInside({"unzip", "-Z1", archive});
    EXPECT_EQ(unzip.out, "DataDictionaries/c.xml\nDataDictionaries/\nData/sub/b.zdb\nData/sub/\n"
                         "Data/a.zdb\nData/\n.resetqxconfig-manifest\n");
    EXPECT_EQ(MemberContent(sandbox, archive, "Data/sub/b.zdb"), "b\n");
}

// mkdir and open, level by level: the whole path is far longer than the system takes at once.
void MakeDeepTree(const fs::path& top, int levels) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << top;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = openat(fd, "bottom", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "bottom\n", 7), 7);
    close(file);
    close(fd);
}

// zip exits 0 but stores one file shorter than the copy: in its own order and in another, the
// check finds it, and nothing is scheduled.
TEST(BackupIntegrity, AMemberStoredShorterThanItsCopyIsAFailedBackup) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        const char* order;
    } cases[] = {{"zip's order", "sort"}, {"another order", "sort -r"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        sandbox.PutFile("/var/local/tarvane/zrs/Data/a.zdb", "a\n");
        sandbox.PutFile("/var/local/tarvane/zrs/Data/sub/b.zdb", "the whole of b\n");
        sandbox.PutFile("/var/local/tarvane/zrs/DataDictionaries/c.xml", "c\n");
        sandbox.HideProgram("zip");
        // Archives a copy of the run's directory in which b.zdb lost its last bytes.
        const fs::path zip = sandbox.Directory() / "bin" / "zip";
        std::ofstream(zip) << "#!/bin/sh\nset -e\nshort=$(/usr/bin/mktemp -d)\ncp -a . \"$short\"\n"
                              "/usr/bin/truncate -s 5 \"$short/Data/sub/b.zdb\"\ncd \"$short\"\n"
                              "find . -mindepth 1 | "
                           << c.order << " | sed 's|^\\./||' | /usr/bin/zip -qy \"$2\" -@\n";
        fs::permissions(zip, fs::perms(0755));
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
        EXPECT_EQ(result.status, 5) << result.err;
        EXPECT_NE(result.err.find("lacks 1 entry of the backup, the first being Data/sub/b.zdb"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(RunArchive(sandbox), "");
        EXPECT_FALSE(sandbox.Exists(kScript)) << "nothing is scheduled";
        EXPECT_FALSE(sandbox.Exists(kUnit));
        EXPECT_EQ(sandbox.Read("/var/local/tarvane/zrs/Data/sub/b.zdb"), "the whole of b\n");
    }
}

TEST(BackupIntegrity, AStoreDeeperThanZipCanArchiveIsAFailedBackup) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
    ASSERT_NO_FATAL_FAILURE(MakeDeepTree(sandbox.Upper("/var/local/tarvane/zrs/Data"), 3000));
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find(" entries of the backup, the first being Data/d/d/"),
              std::string::npos)
        << result.err.substr(0, 400);
    EXPECT_NE(result.err.find("the backup could not be archived; nothing is scheduled for "
                              "removal and the data stays where it is\n"),
              std::string::npos);
    EXPECT_EQ(RunArchive(sandbox), "") << "an incomplete archive does not pass for a backup";
    EXPECT_FALSE(sandbox.Exists(kScript));
    EXPECT_FALSE(sandbox.Exists(kUnit));
    // The original keeps its whole tree, down to the bottom file; no copy stays behind.
    const e2e::Result bottom = sandbox.RunInside(
        {"find", "/var/local/tarvane/zrs/Data", "-name", "bottom", "-execdir", "cat", "{}", "+"});
    EXPECT_EQ(bottom.out, "bottom\n") << bottom.err;
    const e2e::Result copies =
        sandbox.RunInside({"find", kBackupRoot, "-mindepth", "1", "-type", "d"});
    EXPECT_EQ(copies.out, "") << "the unarchived copy is removed";
    // std::filesystem cannot remove a tree this deep; rm can.
    EXPECT_EQ(std::system(("rm -rf " + sandbox.Directory().string() + "/upper/var").c_str()), 0);
}

TEST(BackupIntegrity, AWritableBackupRootIsNotUsed) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
    sandbox.PutFile("/etc/victim.log", "victim\n");
    sandbox.PutDirectory("/etc/victim");
    PlaceLink(sandbox, kLog, "/etc/victim.log");
    // Links under the names the next runs would take, a minute's worth.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 60; ++t) {
        struct tm local {};
        gmtime_r(&t, &local);
        char name[32];
        std::strftime(name, sizeof name, "%Y_%m_%d_%H%M%S", &local);
        PlaceLink(sandbox, std::string(kBackupRoot) + "/" + name, "/etc/victim");
    }
    // Last, since placing a link makes its directory 0755.
    sandbox.PutDirectory(kBackupRoot, 0777);
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find("resetqxconfig: the backup root is not used: "
                              "/var/lib/resetqxconfig/ResetConfigs/ is writable by group or "
                              "others\n"),
              std::string::npos)
        << "[" << result.err << "]";
    EXPECT_EQ(sandbox.Read("/etc/victim.log"), "victim\n");
    EXPECT_TRUE(fs::is_empty(sandbox.Upper("/etc/victim")));
    EXPECT_FALSE(sandbox.Exists(kScript)) << "nothing is written";
    EXPECT_FALSE(sandbox.Exists(kUnit));
    EXPECT_EQ(sandbox.Calls().find("systemctl enable"), std::string::npos) << sandbox.Calls();
    EXPECT_EQ(RunArchive(sandbox), "");
}

// A run whose backup fails leaves a reset that an earlier run scheduled exactly as it was.
TEST(BackupIntegrity, AFailedBackupLeavesAnEarlierPendingResetAsItWas) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        void (*breakBackup)(e2e::Sandbox&);
    } cases[] = {
        {"zip missing", [](e2e::Sandbox& sandbox) { sandbox.HideProgram("zip"); }},
        {"backup root writable by others",
         [](e2e::Sandbox& sandbox) {
             ASSERT_EQ(chmod(sandbox.Upper(kBackupRoot).c_str(), 0777), 0);
         }},
        {"tool data directory owned by another user",
         [](e2e::Sandbox& sandbox) {
             ASSERT_EQ(chown(sandbox.Upper(kDataDirectory).c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutOneConfiguredFile(sandbox);
        sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
        ASSERT_EQ(RunProgram(sandbox, {"--no-prompt"}, "n\n").status, 0);
        const std::string script = sandbox.Read(kScript);
        const std::string unit = sandbox.Read(kUnit);
        const std::string archive = RunArchive(sandbox);
        ASSERT_NE(archive, "");
        sandbox.ClearCalls();
        ASSERT_NO_FATAL_FAILURE(c.breakBackup(sandbox));
        const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
        EXPECT_EQ(result.status, 5) << result.err;
        EXPECT_EQ(sandbox.Read(kScript), script);
        EXPECT_EQ(sandbox.Read(kUnit), unit);
        EXPECT_EQ(sandbox.Calls().find("systemctl enable"), std::string::npos) << sandbox.Calls();
        EXPECT_EQ(sandbox.Calls().find("systemctl disable"), std::string::npos) << sandbox.Calls();
        EXPECT_EQ(RunArchive(sandbox), archive) << "no second archive";
        EXPECT_EQ(sandbox.Read("/var/local/tarvane/zrs/Data/system.zdb"), "store\n");
    }
}

// libfaketime stops the clock at one second for every run it is given to.
const char kFrozenSecond[] = "2026-03-01 12:00:00";
std::vector<std::string> FrozenClock() {
    std::vector<std::string> env = {
        "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
        std::string("FAKETIME=") + kFrozenSecond, "TZ=UTC"};
    // A sanitized build wants its runtime first; the preloaded clock comes before it.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":verify_asan_link_order=0");
    } else {
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    return env;
}

std::vector<std::string> ArchiveNames(const e2e::Sandbox& sandbox) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.Upper(kBackupRoot))) {
        if (entry.path().extension() == ".zip") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BackupIntegrity, RunsInOneSecondNeverShareAnArchive) {
    E2E_REQUIRE_SANDBOX();
    if (!fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")) {
        GTEST_SKIP() << "*** libfaketime is not installed ***";
    }
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "first\n");
    ASSERT_EQ(RunProgram(sandbox, {"--no-prompt"}, "n\n", "022", FrozenClock()).status, 0);
    ASSERT_EQ(ArchiveNames(sandbox), std::vector<std::string>{"2026_03_01_120000.zip"});
    const std::string first =
        ReadFile(sandbox.Upper(std::string(kBackupRoot) + "/2026_03_01_120000.zip"));
    // A cancel, then a second reset in the same second.
    ASSERT_EQ(
        sandbox.Run({"--cancel", "--no-prompt"}, "n\n", e2e::User::Root, FrozenClock()).status, 0);
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "second\n");
    // Planted under the next second's names: a directory of another user and a link.
    sandbox.PutDirectory(std::string(kBackupRoot) + "/2026_03_01_120001", 0700);
    ASSERT_EQ(
        chown(sandbox.Upper(std::string(kBackupRoot) + "/2026_03_01_120001").c_str(), 65534, 65534),
        0);
    sandbox.PutDirectory("/etc/victim");
    PlaceLink(sandbox, std::string(kBackupRoot) + "/2026_03_01_120002", "/etc/victim");
    ASSERT_EQ(chmod(sandbox.Upper(kBackupRoot).c_str(), 0755), 0);
    const e2e::Result second = RunProgram(sandbox, {"--no-prompt"}, "n\n", "022", FrozenClock());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(ArchiveNames(sandbox),
              (std::vector<std::string>{"2026_03_01_120000.zip", "2026_03_01_120003.zip"}));
    EXPECT_EQ(ReadFile(sandbox.Upper(std::string(kBackupRoot) + "/2026_03_01_120000.zip")), first)
        << "the first archive is unchanged";
    EXPECT_EQ(MemberContent(sandbox, std::string(kBackupRoot) + "/2026_03_01_120003.zip",
                            "Data/system.zdb"),
              "second\n");
    EXPECT_TRUE(fs::is_empty(sandbox.Upper(std::string(kBackupRoot) + "/2026_03_01_120001")));
    EXPECT_TRUE(fs::is_empty(sandbox.Upper("/etc/victim"))) << "never backed up into";
    const std::string log = sandbox.Read(kLog);
    EXPECT_NE(
        log.find(
            "Backup archive created: /var/lib/resetqxconfig/ResetConfigs/2026_03_01_120000.zip\n"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find(
            "Backup archive created: /var/lib/resetqxconfig/ResetConfigs/2026_03_01_120003.zip\n"),
        std::string::npos)
        << log;
}

TEST(ResetRun, AConfiguredPathTooLongToUseIsNamedWithTheReason) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/etc/tarvane/good.conf", "good\n");
    const std::string tooLong = "/etc/tarvane/" + std::string(300, 'x') + ".conf";
    sandbox.PutFile(std::string(kConfigDirectory) + "files.ini",
                    "[Paths]\np1=" + tooLong + "\np2=/etc/tarvane/good.conf\n");
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    EXPECT_EQ(result.status, 6) << result.err;
    const std::string log = sandbox.Read(kLog);
    EXPECT_NE(log.find("Not backed up nor scheduled for deletion, the path cannot be used: " +
                       tooLong + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("File name too long"), std::string::npos) << log;
    EXPECT_NE(log.find("1 of 2 QX configuration files scheduled"), std::string::npos) << log;
}

TEST(BackupIntegrity, AConfiguredFileThatCannotBeCopiedIsNotScheduled) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/system.zdb", "store\n");
    sandbox.PutFile("/var/local/tarvane/zrs/DataDictionaries/dictionary.xml", "<d/>\n");
    sandbox.PutFile("/etc/tarvane/good.conf", "good\n");
    // A regular file whose reading fails: the program's own memory from address 0.
    sandbox.PutFile(std::string(kConfigDirectory) + "files.ini",
                    "[Paths]\np1=/proc/self/mem\np2=/etc/tarvane/good.conf\n");
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "configured_copy_fails", 6);
}

TEST(BackupIntegrity, TheRunIsNamedAfterItsLocalTime) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    // Thirteen hours and three quarters east of UTC: the day differs from UTC's half of the time.
    const std::time_t before = std::time(nullptr);
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n", "022", {"TZ=XST-13:45"});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string archive = fs::path(RunArchive(sandbox)).filename().string();
    const std::string log = sandbox.Read(kLog);
    bool nameMatches = false;
    bool logMatches = false;
    // The run's own clock reading may round to the next second.
    for (std::time_t t = before; t <= after + 1; ++t) {
        const std::time_t shifted = t + 13 * 3600 + 45 * 60;
        struct tm local {};
        gmtime_r(&shifted, &local);
        char name[32];
        std::strftime(name, sizeof name, "%Y_%m_%d_%H%M%S.zip", &local);
        char started[64];
        std::strftime(started, sizeof started, "Kelmant Utility started at: %m/%d/%y %H:%M:%S\n",
                      &local);
        nameMatches = nameMatches || archive == name;
        logMatches = logMatches || log.rfind(started, 0) == 0;
    }
    EXPECT_TRUE(nameMatches) << archive << " not made between " << before << " and " << after;
    EXPECT_TRUE(logMatches) << log;
}

// Configured names that are no text in the C locale (the program's locale here), or no UTF-8 at
// all, are backed up and removed under exactly their bytes; "caf?.ini", what the locale would
// have made of two of them, is left alone.
TEST(ResetRun, ConfiguredNamesKeepTheirBytes) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    const std::string directory = "/var/local/tarvane/acq/";
    const std::string names[] = {"caf\xC3\xA9.ini", "caf\xE9.ini", "\xED\xA0\x80.ini"};
    std::string configuration = "[Paths]\n";
    int key = 0;
    for (const std::string& name : names) {
        sandbox.PutFile(directory + name, name + "\n");
        configuration += "p" + std::to_string(++key) + "=" + directory + name + "\n";
    }
    sandbox.PutFile(directory + "caf?.ini", "bystander\n");
    sandbox.PutFile(std::string(kConfigDirectory) + "acq.ini", configuration);
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ASSERT_EQ(result.status, 0) << result.err;

    const std::string script = ReadOrAbsent(sandbox, kScript);
    // The run's backup directory is gone into the archive once packed.
    const std::string backups = ArchiveMembers(sandbox);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(script.find("        take N \"" + name + "\" \"" + directory + name + "\" "),
                  std::string::npos)
            << script;
        EXPECT_NE(backups.find("  " + name + "\n"), std::string::npos) << backups;
    }
    EXPECT_EQ(script.find("caf?"), std::string::npos) << script;

    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    EXPECT_EQ(boot.status, 0) << boot.err;
    for (const std::string& name : names) {
        EXPECT_FALSE(sandbox.Exists(directory + name)) << name;
    }
    EXPECT_EQ(ReadOrAbsent(sandbox, directory + "caf?.ini"), "bystander\n");
}

TEST(ResetRun, UntidyConfigurationFilesCostOnlyWhatIsWrongInThem) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    const std::string dir = kConfigDirectory;
    // Neither read nor waited on: a FIFO, a directory and a link to a device named like
    // configuration files.
    ASSERT_NO_FATAL_FAILURE(PlaceNode(sandbox, dir + "fifo.ini", S_IFIFO | 0644));
    // Saved as UTF-16 by an editor: named, not read.
    sandbox.PutFile(dir + "utf16.ini", std::string("\xff\xfe[\0P\0a\0t\0h\0s\0]\0\n\0", 18));
    sandbox.PutDirectory(dir + "d.ini");
    PlaceLink(sandbox, dir + "zero.ini", "/dev/zero");
    // One value that is no UTF-8 among valid ones; names that are no unit names beside valid
    // ones.
    sandbox.PutFile(dir + "services.ini", "[Services]\n"
                                          "s1=first.service\n"
                                          "bad=caf\xe9.service\n"
                                          "s2=*\n"
                                          "s3=a b.service\n"
                                          "s4=-Hroot@host\n"
                                          "s5=x.service\tfoo\n"
                                          "s6=second.service\n");
    sandbox.SetEnabled("qxzrssvr.service");
    sandbox.SetActive("first.service");
    sandbox.SetActive("second.service");
    sandbox.SetActive("qxzrssvr.service");
    sandbox.SetHook(kStopDeactivates);
    sandbox.SetTimeout(std::chrono::seconds(30));
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ExpectRun(sandbox, result, "configuration_edges", 0);
}

TEST(BackupIntegrity, AConfiguredLinkIsBackedUpAndRemovedAsTheLink) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/etc/tarvane/secret.conf", "root only\n", 0600);
    PlaceLink(sandbox, "/var/local/tarvane/acq/current.conf", "/etc/tarvane/secret.conf");
    sandbox.PutFile(std::string(kConfigDirectory) + "link.ini",
                    "[Paths]\np=/var/local/tarvane/acq/current.conf\n");
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string archive = RunArchive(sandbox);
    ASSERT_NE(archive, "");
    // The archive holds the link's text, not what it points to.
    EXPECT_EQ(MemberContent(sandbox, archive, "current.conf"), "/etc/tarvane/secret.conf");
    // The link goes with the unit and the script; its target stays.
    const std::string removed = RunBootTimeScript(sandbox);
    EXPECT_NE(removed.find("/var/local/tarvane/acq/current.conf -> /etc/tarvane/secret.conf\n"),
              std::string::npos)
        << removed;
    EXPECT_EQ(removed.find("/etc/tarvane/secret.conf ["), std::string::npos) << removed;
    EXPECT_EQ(sandbox.Read("/etc/tarvane/secret.conf"), "root only\n");
}

// The manifest says where every member came from, what it was (mode, owner, group, time to the
// nanosecond) and which services the run stopped; a configured file named like the manifest
// takes the identifier prefix and both survive.
TEST(BackupIntegrity, TheArchiveCarriesAManifestOfEveryItem) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/local/tarvane/zrs/Data/s\xc3\xa9 t/\xff.zdb", "data\n", 0640);
    ASSERT_EQ(
        chown(sandbox.Upper("/var/local/tarvane/zrs/Data/s\xc3\xa9 t/\xff.zdb").c_str(), 1000, 27),
        0);
    const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD,
                        sandbox.Upper("/var/local/tarvane/zrs/Data/s\xc3\xa9 t/\xff.zdb").c_str(),
                        times, 0),
              0);
    PlaceLink(sandbox, "/var/local/tarvane/zrs/Data/l", "s\xc3\xa9 t");
    sandbox.PutFile("/etc/tarvane/.resetqxconfig-manifest", "not ours\n", 0600);
    PlaceLink(sandbox, "/etc/tarvane/current", "/etc/tarvane/elsewhere");
    sandbox.PutFile(std::string(kConfigDirectory) + "m.ini",
                    "[Paths]\na=/etc/tarvane/.resetqxconfig-manifest\nb=/etc/tarvane/current\n"
                    "[Services]\ns=qxacqd.service\nt=idle.service\n");
    sandbox.SetActive("qxacqd.service");
    sandbox.SetHook(kStopDeactivates);
    const e2e::Result result = RunProgram(sandbox, {"--no-prompt"}, "n\n");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string archive = RunArchive(sandbox);
    ASSERT_NE(archive, "");
    const std::string manifest = MemberContent(sandbox, archive, ".resetqxconfig-manifest");
    const std::vector<std::string> lines = SortedLines(manifest);
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_EQ(manifest.rfind("resetqxconfig-manifest 1\nservice qxacqd.service\n", 0), 0u)
        << manifest;
    EXPECT_FALSE(has("service idle.service")) << "it was not running, so not stopped";
    EXPECT_TRUE(has("store-file 100640 1000 27 1700000000.123456789 5 Data/s\\xc3\\xa9\\x20t/"
                    "\\xff.zdb /var/local/tarvane/zrs/Data/s\\xc3\\xa9\\x20t/\\xff.zdb"))
        << manifest;
    bool storeLink = false;
    bool store = false;
    bool configuredLink = false;
    std::string prefixed;
    for (const std::string& line : lines) {
        storeLink |= line.rfind("store-link 120777 0 0 ", 0) == 0 &&
                     line.find(" 5 Data/l /var/local/tarvane/zrs/Data/l s\\xc3\\xa9\\x20t") !=
                         std::string::npos;
        store |= line.rfind("store 40755 0 0 ", 0) == 0 &&
                 line.find(" Data/ /var/local/tarvane/zrs/Data") != std::string::npos;
        configuredLink |=
            line.rfind("link 120777 0 0 ", 0) == 0 &&
            line.find(" current /etc/tarvane/current /etc/tarvane/elsewhere") != std::string::npos;
        if (line.rfind("file 100600 0 0 ", 0) == 0 &&
            line.find(" /etc/tarvane/.resetqxconfig-manifest") != std::string::npos) {
            prefixed = line;
        }
    }
    EXPECT_TRUE(storeLink) << manifest;
    EXPECT_TRUE(store) << manifest;
    EXPECT_TRUE(configuredLink) << manifest;
    // The configured file took the identifier prefix; its content is in the archive under it.
    static const std::regex prefixedMember(
        R"(file 100600 0 0 \d+\.\d{9} 9 (\{[0-9A-F-]{36}\}\.resetqxconfig-manifest) .*)");
    std::smatch member;
    ASSERT_TRUE(std::regex_match(prefixed, member, prefixedMember)) << manifest;
    EXPECT_EQ(MemberContent(sandbox, archive, member[1].str()), "not ours\n");
    EXPECT_EQ(manifest.substr(manifest.rfind("end ")),
              "end " + std::to_string(lines.size() - 2) + "\n");
}

} // namespace

// A reset that replaces a pending one carries the services that one stopped: an unattended cancel
// of the second starts them again.
TEST(ResetRun, AReplacingResetCarriesTheStoppedServicesOfTheReplacedOne) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutOneConfiguredFile(sandbox);
    sandbox.PutFile(std::string(kConfigDirectory) + "services.ini", "[Services]\ns=acq.service\n");
    sandbox.SetActive("acq.service");
    sandbox.SetHook(kStopDeactivates);
    ASSERT_EQ(RunProgram(sandbox, {"--no-prompt"}, "n\n").status, 0);
    ASSERT_NE(sandbox.Calls().find("systemctl stop acq.service\n"), std::string::npos);
    // The second run finds the service stopped and stops nothing itself.
    sandbox.ClearCalls();
    ASSERT_EQ(RunProgram(sandbox, {"--no-prompt"}, "n\n").status, 0);
    EXPECT_EQ(sandbox.Calls().find("systemctl stop"), std::string::npos) << sandbox.Calls();
    sandbox.ClearCalls();
    const e2e::Result cancel = sandbox.Run({"--cancel", "--no-prompt"}, "");
    EXPECT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    EXPECT_NE(sandbox.Calls().find("systemctl start acq.service\n"), std::string::npos)
        << sandbox.Calls();
}
