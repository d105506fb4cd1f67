// Whole runs that reset the configuration store's directories and the configured files: what the
// console, the history log, the boot-time script and unit, and the backup root hold afterwards,
// compared with golden files under golden/store/.
#include "tests/e2e/Sandbox.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace e2e::paths;

// Proceed, then decline the reboot.
const char kAnswers[] = "y\nn\n";

std::string Golden(const std::string& name) {
    std::ifstream in(fs::path(E2E_GOLDEN_DIR) / "store" / name, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "missing golden file store/" << name;
        return "<missing golden file>";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares `actual` with golden/store/<name>; E2E_UPDATE_GOLDEN=1 rewrites the file first (review
// the change before committing).
void ExpectGolden(const std::string& name, const std::string& actual) {
    if (std::getenv("E2E_UPDATE_GOLDEN") != nullptr) {
        const fs::path path = fs::path(E2E_GOLDEN_DIR) / "store" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, Golden(name)) << "golden file store/" << name;
}

// Replaces what differs from run to run: the local times the log shows, the name of the run's
// backup directory and identifiers. Everything else is compared as it is.
std::string Normalized(const std::string& text) {
    static const std::regex time(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)");
    static const std::regex run(R"(\d{4}_\d\d_\d\d_\d{6})");
    static const std::regex id(
        R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
    // The archive's size, which the boot-time script checks, depends on zip's own layout.
    static const std::regex size(R"re(\)" == [0-9]+ \]\])re");
    std::string result = std::regex_replace(text, time, "<time>");
    result = std::regex_replace(result, size, ")\" == <size> ]]");
    result = std::regex_replace(result, run, "<run>");
    return std::regex_replace(result, id, "<id>");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct PlacedFile {
    std::string path;
    std::string content;
};

// An archive member, by its name after Normalized, and its expected content.
struct Member {
    std::string name;
    std::string content;
};

struct StoreCase {
    const char* name;
    // The golden directory of its log, script and backup listing (null: the name).
    const char* golden = nullptr;
    std::vector<PlacedFile> files = {};
    std::vector<std::string> env = {};
    // Unix sockets placed in the store: root can open every file, but not these.
    std::vector<std::string> sockets = {};
    // When not empty: the backup root is a tmpfs of this size ("64k"), filled up by the run.
    std::string backupRootSize = {};
    std::vector<Member> members = {};
    int status = 0;
    // A whole line standard error must hold (after Normalized); other lines name source lines.
    const char* errorLine = nullptr;
    const char* console = "console_ok.txt";
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kConf = "/usr/share/qx-resetqxconfig/";
const std::string kStore = "/var/local/tarvane/zrs/";

std::string PathsIni(const std::vector<std::string>& paths) {
    std::string text = "[Paths]\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        text += "path" + std::to_string(i + 1) + "=" + paths[i] + "\n";
    }
    return text;
}

const StoreCase kCases[] = {
    {.name = "no_store"},
    {.name = "only_dictionaries",
     .files = {{kStore + "DataDictionaries/dictionary.xml", "<dictionary/>\n"}},
     .members = {{"DataDictionaries/dictionary.xml", "<dictionary/>\n"}}},
    // Hidden entries are backed up like the others: the next boot deletes them too.
    {.name = "nested_and_hidden",
     .files = {{kStore + "Data/system.zdb", "store 3\n"},
               {kStore + "Data/.lock", "pid 42\n"},
               {kStore + "Data/channels/ch0.cfg", "gain=2\n"},
               {kStore + "Data/channels/deep/er/ch1.cfg", "gain=3\n"},
               {kStore + "Data/.cache/index", "cached\n"},
               {kStore + "DataDictionaries/dictionary.xml", "<dictionary/>\n"},
               {kStore + "DataDictionaries/.hidden.xml", "<hidden/>\n"}},
     .members = {{"Data/system.zdb", "store 3\n"},
                 {"Data/channels/deep/er/ch1.cfg", "gain=3\n"},
                 {"Data/.cache/index", "cached\n"},
                 {"DataDictionaries/dictionary.xml", "<dictionary/>\n"},
                 {"DataDictionaries/.hidden.xml", "<hidden/>\n"}}},
    {.name = "same_file_name",
     .files = {{"/etc/a/x.conf", "first\n"},
               {"/etc/b/x.conf", "second\n"},
               {kConf + "paths.ini", PathsIni({"/etc/a/x.conf", "/etc/b/x.conf"})}},
     .members = {{"x.conf", "first\n"}, {"<id>x.conf", "second\n"}}},
    {.name = "missing_path",
     .files = {{"/etc/a/one.conf", "one\n"},
               {"/etc/b/three.conf", "three\n"},
               {kConf + "paths.ini",
                PathsIni({"/etc/a/one.conf", "/etc/a/two.conf", "/etc/b/three.conf"})}},
     .members = {{"one.conf", "one\n"}, {"three.conf", "three\n"}}},
    // A directory and an empty value (two double quotes): both counted, neither scheduled.
    {.name = "directory_and_empty_paths",
     .files = {{"/etc/a/x.conf", "x\n"},
               {kConf + "paths.ini", PathsIni({"/etc/a", "\"\"", "/etc/a/x.conf"})}},
     .members = {{"x.conf", "x\n"}}},
    // The only copy is a hidden file: it is archived all the same, since the next boot deletes
    // the original.
    {.name = "hidden_configured_file",
     .files = {{"/etc/a/.secret.conf", "secret\n"},
               {kConf + "paths.ini", PathsIni({"/etc/a/.secret.conf"})}},
     .members = {{".secret.conf", "secret\n"}}},
    {.name = "relative_path",
     .files = {{"/etc/a/x.conf", "x\n"},
               {kConf + "paths.ini", PathsIni({"etc/a/y.conf", "/etc/a/x.conf"})}},
     .members = {{"x.conf", "x\n"}},
     .status = 6,
     .console = "console_reset_failed.txt"},
    {.name = "no_paths",
     .files = {{kStore + "Data/system.zdb", "store 3\n"},
               {kStore + "DataDictionaries/dictionary.xml", "<dictionary/>\n"},
               {kConf + "paths.ini", PathsIni({})}}},
    // The default location holds a store too; only the configured one is reset.
    {.name = "public_dir_absolute",
     .files = {{"/var/opt/qxpub/zrs/Data/system.zdb", "elsewhere\n"},
               {"/var/opt/qxpub/zrs/DataDictionaries/dictionary.xml", "<elsewhere/>\n"},
               {kStore + "Data/system.zdb", "default\n"}},
     .env = {"QXPUBAPPDATADIR=/var/opt/qxpub"},
     .members = {{"Data/system.zdb", "elsewhere\n"}}},
    {.name = "public_dir_absolute_with_slash",
     .golden = "public_dir_absolute",
     .files = {{"/var/opt/qxpub/zrs/Data/system.zdb", "elsewhere\n"},
               {"/var/opt/qxpub/zrs/DataDictionaries/dictionary.xml", "<elsewhere/>\n"},
               {kStore + "Data/system.zdb", "default\n"}},
     .env = {"QXPUBAPPDATADIR=/var/opt/qxpub/"},
     .members = {{"Data/system.zdb", "elsewhere\n"}}},
    {.name = "public_dir_relative",
     .files = {{kStore + "Data/system.zdb", "default\n"}},
     .env = {"QXPUBAPPDATADIR=var/opt/qxpub"},
     .members = {{"Data/system.zdb", "default\n"}}},
    // A socket holds no data: the copy leaves it out, is no failure, and takes everything else.
    {.name = "store_socket_left_out",
     .files = {{kStore + "Data/a.zdb", "a\n"},
               {kStore + "Data/z.zdb", "z\n"},
               {kStore + "DataDictionaries/dictionary.xml", "<dictionary/>\n"}},
     .sockets = {kStore + "Data/control"},
     .members = {{"Data/a.zdb", "a\n"},
                 {"Data/z.zdb", "z\n"},
                 {"DataDictionaries/dictionary.xml", "<dictionary/>\n"}}},
    // The history log fits in the page its first line took; the store's big file does not: its
    // partial copy goes, its directory is not scheduled; what fits is archived.
    {.name = "backup_root_full",
     .files = {{kStore + "Data/big.zdb", std::string(256 * 1024, 's')},
               {kStore + "DataDictionaries/dictionary.xml", "<dictionary/>\n"},
               {"/etc/a/x.conf", "x\n"},
               {kConf + "paths.ini", PathsIni({"/etc/a/x.conf"})}},
     .backupRootSize = "64k",
     .status = 6,
     .console = "console_reset_failed.txt"},
    // One inactive configured service, both store directories, two configured files.
    {.name = "history_log_example",
     .files = {{kStore + "Data/system.zdb", "store 3\n"},
               {kStore + "DataDictionaries/dictionary.xml", "<dictionary/>\n"},
               {"/var/local/tarvane/acq/calibration.ini", "[Calibration]\n"},
               {"/var/local/tarvane/acq/devices.ini", "[Devices]\n"},
               {kConf + "acq.ini", "[Services]\nservice1=qxacqd.service\n\n" +
                                       PathsIni({"/var/local/tarvane/acq/calibration.ini",
                                                 "/var/local/tarvane/acq/devices.ini"})}},
     .members = {{"calibration.ini", "[Calibration]\n"}, {"devices.ini", "[Devices]\n"}}},
};

void PlaceSocket(e2e::Sandbox& sandbox, const std::string& path) {
    sandbox.PutDirectory(fs::path(path).parent_path().string());
    const std::string upper = sandbox.Upper(path).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(upper.size(), sizeof address.sun_path) << upper;
    std::memcpy(address.sun_path, upper.c_str(), upper.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    ASSERT_EQ(bound, 0) << upper << ": " << std::strerror(error);
}

std::string ProgramOnHost(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return name;
}

// Runs the program with kAnswers. With a backup root size, a tmpfs of that size is mounted on the
// backup root for the run; its content is then copied to where the root lies in the sandbox.
e2e::Result RunReset(e2e::Sandbox& sandbox, const StoreCase& c) {
    if (c.backupRootSize.empty()) {
        return sandbox.Run({}, kAnswers, e2e::User::Root, c.env);
    }
    const std::string script = R"(root=$1 keep=$2 size=$3 mount=$4 umount=$5
shift 5
mkdir -p "$root" "$keep" || exit 121
"$mount" -t tmpfs -o "size=$size,mode=0755" tmpfs "$root" || exit 121
rc=0
"$@" || rc=$?
{ cp -a "$root/." "$keep/" && "$umount" "$root" && cp -a "$keep/." "$root/"; } || exit 122
exit "$rc"
)";
    return sandbox.RunInside({"bash", "-c", script, "tmpfs-backup-root", kBackupRoot,
                              (sandbox.Directory() / "backup-root").string(), c.backupRootSize,
                              ProgramOnHost("mount"), ProgramOnHost("umount"),
                              e2e::Sandbox::ProgramPath()},
                             kAnswers, e2e::User::Root, c.env);
}

// The backup root's content, recursively and sorted (directories end with "/"), then for each
// archive its sorted member list; archive order depends on the directory listing zip saw.
std::string BackupListing(e2e::Sandbox& sandbox, std::vector<std::string>* archives) {
    const fs::path root = sandbox.Upper(kBackupRoot);
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_directory()) {
            name += "/";
        } else if (entry.path().extension() == ".zip" && entry.path().parent_path() == root) {
            archives->push_back(std::string(kBackupRoot) + "/" + name);
        }
        entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(archives->begin(), archives->end());
    std::string listing = "ResetConfigs/\n";
    for (const std::string& entry : entries) {
        listing += entry + "\n";
    }
    for (const std::string& archive : *archives) {
        const e2e::Result unzip = sandbox.RunInside({"unzip", "-Z1", archive});
        EXPECT_EQ(unzip.status, 0) << unzip.err;
        std::vector<std::string> members = Lines(unzip.out);
        std::sort(members.begin(), members.end());
        listing += fs::path(archive).filename().string() + ":\n";
        for (const std::string& member : members) {
            listing += member + "\n";
        }
    }
    return listing;
}

class StoreReset : public ::testing::TestWithParam<StoreCase> {};

TEST_P(StoreReset, LeavesTheGoldenConsoleLogScriptUnitAndBackup) {
    E2E_REQUIRE_SANDBOX();
    const StoreCase& c = GetParam();
    const std::string dir = std::string(c.golden != nullptr ? c.golden : c.name) + "/";
    e2e::Sandbox sandbox;
    for (const PlacedFile& file : c.files) {
        sandbox.PutFile(file.path, file.content);
    }
    for (const std::string& socket : c.sockets) {
        ASSERT_NO_FATAL_FAILURE(PlaceSocket(sandbox, socket));
    }

    const e2e::Result result = RunReset(sandbox, c);
    EXPECT_EQ(result.status, c.status) << result.err;
    ExpectGolden(c.console, Normalized(result.out));
    if (c.errorLine != nullptr) {
        const std::vector<std::string> errors = Lines(Normalized(result.err));
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.errorLine), errors.end()) << result.err;
    }
    ExpectGolden(dir + "log.txt", Normalized(sandbox.Read(kLog)));
    ExpectGolden(dir + "script.txt", Normalized(sandbox.Read(kScript)));
    ExpectGolden(dir + "unit.txt", Normalized(sandbox.Read(kUnit)));

    std::vector<std::string> archives;
    ExpectGolden(dir + "backup.txt", Normalized(BackupListing(sandbox, &archives)));
    if (!c.members.empty()) {
        ASSERT_EQ(archives.size(), 1u);
        const e2e::Result unzip = sandbox.RunInside({"unzip", "-Z1", archives[0]});
        for (const Member& member : c.members) {
            SCOPED_TRACE(member.name);
            std::string actual;
            for (const std::string& name : Lines(unzip.out)) {
                if (Normalized(name) == member.name) {
                    actual = name;
                }
            }
            ASSERT_FALSE(actual.empty()) << unzip.out;
            const e2e::Result content = sandbox.RunInside({"unzip", "-p", archives[0], actual});
            EXPECT_EQ(content.out, member.content);
        }
    }

    // Nothing is deleted while the system runs.
    for (const PlacedFile& file : c.files) {
        EXPECT_EQ(sandbox.Read(file.path), file.content) << file.path;
    }
}

INSTANTIATE_TEST_SUITE_P(Store, StoreReset, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StoreCase>& info) {
                             return std::string(info.param.name);
                         });

// The history log of a run with one inactive configured service, both store directories, two
// configured files and a declined reboot, line by line.
TEST(StoreResetHistory, AppendsExactlyTheLinesOfTheRunInOrder) {
    E2E_REQUIRE_SANDBOX();
    const StoreCase& c = kCases[std::size(kCases) - 1];
    ASSERT_STREQ(c.name, "history_log_example");
    e2e::Sandbox sandbox;
    sandbox.PutFile(kLog, "earlier run\n");
    for (const PlacedFile& file : c.files) {
        sandbox.PutFile(file.path, file.content);
    }
    ASSERT_EQ(RunReset(sandbox, c).status, 0);

    const std::vector<std::string> lines = Lines(sandbox.Read(kLog));
    const std::vector<std::string> expected = {
        "earlier run",
        "Kelmant Utility started at: <time>",
        // Every entry ends with its own line end, a skipped service's too.
        "Skipping service that is not running: qxacqd.service",
        "Scheduled for deletion at the next boot: /var/local/tarvane/zrs/Data/",
        "Scheduled for deletion at the next boot: /var/local/tarvane/zrs/DataDictionaries/",
        "Following ZRS data directories scheduled for deletion:",
        "\t/var/local/tarvane/zrs/Data/",
        "\t/var/local/tarvane/zrs/DataDictionaries/",
        "Scheduled for deletion at the next boot: /var/local/tarvane/acq/calibration.ini",
        "Scheduled for deletion at the next boot: /var/local/tarvane/acq/devices.ini",
        "2 of 2 QX configuration files scheduled for deletion at <time>",
        "Reset finished. Ready to reboot system.",
        "Backup archive created: /var/lib/resetqxconfig/ResetConfigs/<run>.zip",
        "User opted for manual reboot.",
    };
    ASSERT_EQ(lines.size(), expected.size()) << sandbox.Read(kLog);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(Normalized(lines[i]), expected[i]) << "line " << i + 1;
    }
    EXPECT_EQ(sandbox.Calls(), "killall -qw QXDravell.exe\n"
                               "systemctl is-enabled -q qxzrssvr.service\n"
                               "systemctl is-active -q qxacqd.service\n"
                               "systemctl enable -q reset-qx-config-init.service\n");
}

} // namespace
