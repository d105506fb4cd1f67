// Reading the boot-time cleanup back: the script's quoting undone exactly for any byte string,
// and what is not a script or unit this program writes is never taken for one.
#include "app/reset/LinuxFileDeletionOnRebootHelper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qx::dsc::NString;
using Helper = LinuxFileDeletionOnRebootHelper;
using Pending = Helper::Pending;

namespace {

// A fresh directory under the system's temporary directory, removed at the end.
class TemporaryDirectory {
public:
    // mkdtemp replaces the trailing XXXXXX of the pattern in place with a unique suffix and
    // creates the directory, so each test gets a directory of its own and runs side by side do not
    // collide.
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "pending-read-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // pattern now holds the name mkdtemp chose, not the template it was given.
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // Removal errors are swallowed because a destructor must not throw; at worst a directory
        // stays behind under the temporary directory.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Copies exactly Size() bytes from Data(), so a newline, a quote or a byte that is not UTF-8
// survives into the std::string that EXPECT_EQ compares and prints.
std::string Bytes(const NString& text) {
    return std::string(text.Data(), text.Size());
}

// The length is passed explicitly rather than found by a terminator, so every byte of an awkward
// name reaches the helper unchanged.
NString Native(const std::string& bytes) {
    return NString(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The history log the scripts here write to.
const NString kLog("/var/lib/resetqxconfig/ResetConfigs/ResetHistory.log");

// Binary mode keeps the bytes as given; the temporary stream is flushed and closed at the end of
// the statement, before any read that follows.
void Write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Passes an empty older-form path and EnablementQuery::Skip, so systemctl is never asked and
// enablement stays Unknown, as the first test checks.
std::optional<Pending> Read(const fs::path& script, const fs::path& unit) {
    return Helper::ReadPending(Native(script.string()), Native(unit.string()), NString(),
                               Helper::EnablementQuery::Skip);
}

// Where Install put the two files, handed on to Read.
struct Installed {
    fs::path script;
    fs::path unit;
};

// Writes the helper's script and unit into `directory`, as Finish would write them.
Installed Install(const Helper& helper, const fs::path& directory) {
    // ScriptText receives the script's own path and the log path; UnitText receives the script's
    // path, so the unit written refers to the script written beside it.
    Installed files{directory / "reset-qx-config-reboot-script", directory / "unit.service"};
    Write(files.script, Bytes(helper.ScriptText(Native(files.script.string()), kLog)));
    Write(files.unit, Bytes(helper.UnitText(Native(files.script.string()))));
    return files;
}

// Names bash would read differently without exact quoting, and bytes that are not UTF-8.
const std::vector<std::string> kAwkwardNames = {
    "plain.conf",
    "quote\"d",
    "dollar$HOME",
    "$(touch pwned)",
    "`touch pwned`",
    "back\\slash",
    "trailing\\",
    "\\\"",
    "new\nline",
    "\nstarts with a line end",
    "tab\tand blank",
    "bytes \xc3\xa9\xff\xfe",
    "if [[ -L \"x\" ]]; then rm -rf -- \"y\"; fi",
};

// Round trip: each awkward name is scheduled, written out through ScriptText and UnitText, and
// ReadPending must give back each path byte for byte, in the order it was added, with its parent
// as fs::canonical resolves it.
TEST(PendingRead, TheScriptReadsBackExactlyWhateverTheNames) {
    TemporaryDirectory temporary;
    const fs::path data = temporary.Path() / "data";
    fs::create_directories(data / "store");
    // Holds the expected paths in AddPath order, which is the order the index loop below checks
    // removals in.
    std::vector<std::string> paths;
    Helper helper;
    for (const std::string& name : kAwkwardNames) {
        paths.push_back((data / name).string());
        // Each name is created as a real file so that its parent exists to be resolved.
        Write(paths.back(), "x");
    }
    // Below a directory whose name needs quoting too (its resolved form is in the script).
    fs::create_directories(data / "dir \"$`\\\n");
    // "$x" as the last component puts an expansion inside a name whose parent directory needs
    // quoting as well.
    paths.push_back((data / "dir \"$`\\\n" / "$x").string());
    Write(paths.back(), "x");
    // A link is scheduled as the link; a directory given with a trailing "/" without it.
    fs::create_symlink("plain.conf", data / "link");
    paths.push_back((data / "link").string());
    // Given with a trailing "/", which the comparison below strips from the expectation only,
    // since the slash is not read back.
    paths.push_back((data / "store").string() + "/");
    for (const std::string& path : paths) {
        helper.AddPath(Native(path));
    }
    // The archive need not exist; its path carries a quote, a dollar sign and a newline, so the
    // backup lines are tested for quoting too.
    const std::string archive = (data / "quote\"d" / "2026_01_01_000000 $x\n.zip").string();
    // 123456789012 is above 2^32, so the size must be read back as a full 64-bit number.
    helper.RequireBackup(Native(archive), Helper::BackupKind::Archive, 123456789012ull);
    helper.AddService(NString("a.service"));
    helper.AddService(NString("b@x\\x2d.service"));
    // The repeated a.service is expected back as a repeat, in place, so services are kept as
    // added, not de-duplicated.
    helper.AddService(NString("a.service"));
    const Installed files = Install(helper, temporary.Path());

    const std::optional<Pending> pending = Read(files.script, files.unit);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->script, Pending::FileState::Read) << Bytes(pending->scriptProblem);
    EXPECT_EQ(pending->unit, Pending::FileState::Read) << Bytes(pending->unitProblem);
    EXPECT_EQ(pending->enablement, Pending::Enablement::Unknown) << "systemctl is not asked";
    // Both files read back, yet IsPending is false, so being pending takes more than the two files
    // being read; here enablement was never asked.
    EXPECT_FALSE(pending->IsPending());
    EXPECT_EQ(pending->backupKind, Helper::BackupKind::Archive);
    EXPECT_EQ(Bytes(pending->backupPath), archive);
    EXPECT_EQ(pending->backupSize, 123456789012ull);
    ASSERT_EQ(pending->removals.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        std::string expected = paths[i];
        if (expected.back() == '/') {
            expected.pop_back();
        }
        EXPECT_EQ(Bytes(pending->removals[i].path), expected);
        // The parent is compared with fs::canonical of the expected path's parent, so the resolved
        // form includes whatever links lead to the temporary directory itself.
        EXPECT_EQ(Bytes(pending->removals[i].resolvedParent),
                  fs::canonical(fs::path(expected).parent_path()).string());
        // Only data/link may read back as a link; plain.conf, which it points to, and every other
        // entry must be NotLink, so the link is not followed.
        EXPECT_EQ(pending->removals[i].kind, expected == (data / "link").string()
                                                 ? Helper::PathKind::Link
                                                 : Helper::PathKind::NotLink);
    }
    std::vector<std::string> services;
    for (const NString& service : pending->services) {
        services.push_back(Bytes(service));
    }
    EXPECT_EQ(services, (std::vector<std::string>{"a.service", "b@x\\x2d.service", "a.service"}));
}

TEST(PendingRead, EveryKindOfBackupReadsBack) {
    const struct {
        const char* name;
        Helper::BackupKind kind;
        std::uint64_t size;
        const char* path;
        std::size_t paths;
    } cases[] = {
        {"archive", Helper::BackupKind::Archive, 0, "/b/a \"$`\\.zip", 1},
        {"kept directory", Helper::BackupKind::Directory, 0, "/b/2026_01_01_000000 \n", 2},
        {"no backup", Helper::BackupKind::None, 0, "", 1},
        // Nothing to remove: the script is its closing lines alone, and requires nothing.
        {"nothing scheduled", Helper::BackupKind::None, 0, "", 0},
    };
    // Each case gets a fresh directory and helper, so nothing scheduled in one case leaks into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory temporary;
        Helper helper;
        for (std::size_t i = 0; i < c.paths; ++i) {
            // These paths lie under a directory that does not exist; the script is only read back,
            // never run, so they still count as removals.
            helper.AddPath(Native("/nonexistent/path" + std::to_string(i)));
        }
        helper.RequireBackup(NString(c.path), c.kind, c.size);
        const Installed files = Install(helper, temporary.Path());
        const std::optional<Pending> pending = Read(files.script, files.unit);
        ASSERT_TRUE(pending.has_value());
        ASSERT_EQ(pending->script, Pending::FileState::Read) << Bytes(pending->scriptProblem);
        // When nothing is scheduled, the backup is expected back as None with an empty path.
        EXPECT_EQ(pending->backupKind, c.paths == 0 ? Helper::BackupKind::None : c.kind);
        EXPECT_EQ(Bytes(pending->backupPath), c.paths == 0 ? "" : c.path);
        EXPECT_EQ(pending->removals.size(), c.paths);
        EXPECT_TRUE(pending->services.empty());
    }
}

TEST(PendingRead, AbsentHalfPresentAndUnitTime) {
    TemporaryDirectory temporary;
    const fs::path script = temporary.Path() / "script";
    const fs::path unit = temporary.Path() / "unit.service";
    // With neither file present, ReadPending gives no value at all, rather than a Pending with
    // both files Absent.
    EXPECT_FALSE(Read(script, unit).has_value()) << "neither is there";

    Helper helper;
    helper.AddService(NString("x.service"));
    Write(unit, Bytes(helper.UnitText(Native(script.string()))));
    // utimensat takes the access time first and the modification time second; the two differ, so
    // unitSeconds and unitNanoseconds show which one the reader reports, down to the nanosecond.
    const timespec times[2] = {{1700000000, 0}, {1767225600, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, unit.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    std::optional<Pending> pending = Read(script, unit);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->unit, Pending::FileState::Read);
    EXPECT_EQ(pending->script, Pending::FileState::Absent);
    EXPECT_EQ(pending->unitSeconds, 1767225600);
    EXPECT_EQ(pending->unitNanoseconds, 123456789u);
    ASSERT_EQ(pending->services.size(), 1u);

    // The reverse half: with only the script present, a value is still returned and the missing
    // unit reads as Absent.
    fs::remove(unit);
    Write(script, Bytes(helper.ScriptText(Native(script.string()), kLog)));
    pending = Read(script, unit);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->unit, Pending::FileState::Absent);
    EXPECT_EQ(pending->script, Pending::FileState::Read);
}

TEST(PendingRead, WhatThisProgramDoesNotWriteIsNotTakenForIt) {
    TemporaryDirectory temporary;
    const fs::path script = temporary.Path() / "script";
    Helper helper;
    helper.AddPath(NString("/var/local/x.conf"));
    helper.RequireBackup(NString("/b/a.zip"), Helper::BackupKind::Archive, 29);
    const std::string good = Bytes(helper.ScriptText(Native(script.string()), kLog));
    // The index just past the first newline, so the "a line put in" case lands as the script's
    // second line.
    const std::size_t secondLine = good.find('\n') + 1;
    // The quoted form in which the script spells /var/local/x.conf, used as the anchor for most of
    // the replacements below.
    const std::string path = "\"/var/local/x.conf\"";
    // Replaces only the first occurrence; if `from` were missing, find would give npos and replace
    // would throw, so a mistyped anchor cannot quietly test the good script.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each case spoils one part of the good script and gives the line the reader must name. For
    // example, "a quote left open" keeps five bytes of the quoted path, the opening quote and
    // "/var", and cuts there. "another size" writes 029 for 29, so the size is matched as written
    // text, not by its numeric value.
    const struct {
        const char* name;
        std::string text;
        int line;
    } cases[] = {
        {"a line put in", good.substr(0, secondLine) + "rm -rf /\n" + good.substr(secondLine), 2},
        {"a line added at the end", good + "rm -rf /\n", 53},
        {"an expansion left unescaped", replaced(path, "\"/var/local/$x.conf\""), 38},
        {"an escape bash does not make", replaced(path, "\"/var/local/\\x.conf\""), 38},
        {"a quote left open", good.substr(0, good.find(path) + 5), 38},
        {"the removal of another path",
         replaced("take N \"x.conf\" " + path, "take N \"x.conf\" \"/\""), 38},
        {"another entry of the folder", replaced("take N \"x.conf\"", "take N \"y.conf\""), 38},
        {"a folder that is not the path's", replaced("if at \"/var/local\"", "if at \"/var\""), 38},
        {"the fallback for another path",
         replaced("lost \"/var/local\" " + path, "lost \"/var/local\" \"/etc/x.conf\""), 40},
        {"another size", replaced("== 29 ]]", "== 029 ]]"), 36},
        // The archive that is tested for its size must be the one tested to be a file.
        {"the archive test names two paths", replaced("! -L \"/b/a.zip\"", "! -L \"/b/other.zip\""),
         36},
        {"the size of another file", replaced("-- \"/b/a.zip\")", "-- \"/b/other.zip\")"), 36},
        {"a removal logged as another path",
         replaced(path + " " + path + "\n", path + " \"/var/local/y.conf\"\n"), 38},
        {"a log line put in", replaced("removed=0\n", "removed=0\nnote \"Boot-time cleanup\"\n"),
         2},
        {"a refusal that still removes",
         replaced("    status=1\nfi", "    rm -rf /\n    status=1\nfi"), 46},
        {"another script removed at the end", replaced("rm -f " + script.string(), "rm -f /etc"),
         51},
        {"another exit status", replaced("exit $status", "exit 0"), 52},
        {"no closing lines", good.substr(0, good.find("systemctl disable")), 49},
        {"not bash", replaced("#!/bin/bash", "#!/bin/sh"), 1},
    };
    // All cases overwrite the same script; the unit path names a file never created, so only the
    // script is judged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(script, c.text);
        const std::optional<Pending> pending = Read(script, temporary.Path() / "none");
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->script, Pending::FileState::Unrecognised);
        EXPECT_EQ(Bytes(pending->scriptProblem),
                  "is not a script this program writes (line " + std::to_string(c.line) + ")");
        // Even when the fault comes after every removal and the backup line, as in the case that
        // adds a line at the end, nothing parsed from a refused script is reported.
        EXPECT_TRUE(pending->removals.empty());
        EXPECT_EQ(pending->backupKind, Helper::BackupKind::None);
    }
}

TEST(PendingRead, LinksAndFifosAreNotRead) {
    TemporaryDirectory temporary;
    const fs::path script = temporary.Path() / "script";
    const fs::path unit = temporary.Path() / "unit.service";
    Helper helper;
    Write(temporary.Path() / "real-script",
          Bytes(helper.ScriptText(Native(script.string()), kLog)));
    // script is a link to a good script; it is still refused as a link and not taken for root's
    // file, while the unit beside it is read.
    fs::create_symlink(temporary.Path() / "real-script", script);
    Write(unit, Bytes(helper.UnitText(Native(script.string()))));
    std::optional<Pending> pending = Read(script, unit);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->script, Pending::FileState::Unreadable);
    EXPECT_EQ(Bytes(pending->scriptProblem), "is a symbolic link");
    EXPECT_FALSE(pending->scriptIsRootsFile);
    EXPECT_EQ(pending->unit, Pending::FileState::Read);

    // A FIFO is refused without waiting for a writer.
    fs::remove(script);
    // Opening a FIFO for reading blocks until a writer appears, so if the reader opened the script
    // before checking its type, this test would hang here.
    ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
    Write(unit, "not a unit\n");
    pending = Read(script, unit);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->script, Pending::FileState::Unreadable);
    EXPECT_EQ(Bytes(pending->scriptProblem), "is not a regular file");
    EXPECT_EQ(pending->unit, Pending::FileState::Unrecognised);
    EXPECT_EQ(Bytes(pending->unitProblem), "is not a unit this program writes (line 1)");
}

// A unit that runs another script is read for what it is: the script it names is the one
// described, where it lies is told, and this program's own script is left over.
TEST(PendingRead, AUnitRunningAnotherScriptNamesIt) {
    TemporaryDirectory temporary;
    const fs::path script = temporary.Path() / "script";
    const fs::path unit = temporary.Path() / "unit.service";
    const fs::path open = temporary.Path() / "open";
    fs::create_directories(open);
    // fs::permissions sets the mode directly, without the umask, so the folder ends up writable by
    // group and others.
    fs::permissions(open, fs::perms::all);
    const fs::path other = open / "reset-qx-config-reboot-script";
    Write(other, "#!/bin/bash\necho anything\n");
    Write(script, Bytes(Helper().ScriptText(Native(script.string()), kLog)));
    // The unit runs a plain /bin/bash with one script argument, which the reader accepts and
    // follows to that script instead of its own.
    Write(unit,
          "[Unit]\nBefore=a.service\n[Service]\nExecStart=/bin/bash " + other.string() + "\n");
    // An empty older-form path reads the other script as Elsewhere; naming that same path as the
    // older form reads it as OlderForm.
    const struct {
        const char* name;
        std::string older;
        Pending::ScriptPlace place;
    } cases[] = {
        {"another script", "", Pending::ScriptPlace::Elsewhere},
        {"the older form's", other.string(), Pending::ScriptPlace::OlderForm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Pending> pending =
            Helper::ReadPending(Native(script.string()), Native(unit.string()), Native(c.older),
                                Helper::EnablementQuery::Skip);
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->unit, Pending::FileState::Read) << Bytes(pending->unitProblem);
        EXPECT_EQ(Bytes(pending->scriptPath), other.string());
        EXPECT_EQ(pending->scriptPlace, c.place);
        EXPECT_EQ(pending->script, Pending::FileState::Unrecognised);
        // When run as root, the folder's only fault is its mode. When run otherwise, the folder
        // belongs to the test's user and is also mode 0777, and the owner is what gets reported.
        EXPECT_EQ(Bytes(pending->scriptFolderProblem),
                  ::geteuid() == 0 ? "is writable by group or others"
                                   : "is owned by user " + std::to_string(::geteuid()));
        ASSERT_EQ(pending->services.size(), 1u);
        // The program's own script, which the unit no longer runs, is reported as a leftover at
        // its own path.
        ASSERT_EQ(pending->leftovers.size(), 1u);
        EXPECT_EQ(Bytes(pending->leftovers[0]), script.string());
    }
    // A unit that runs something else than a script named plainly tells nothing of what it runs.
    for (const std::string line : {"ExecStart=/bin/sh -c 'rm -rf /'", "ExecStart=/bin/bash a b",
                                   "ExecStart=-/bin/bash /x", "ExecStartPre=/bin/true"}) {
        // A shell command line, two arguments, systemd's "-" prefix and an ExecStartPre line are
        // all refused, with the line quoted in full. scriptPath and scriptPlace then stay on the
        // program's own script.
        SCOPED_TRACE(line);
        Write(unit, "[Unit]\n[Service]\n" + line + "\n");
        const std::optional<Pending> pending = Read(script, unit);
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ(pending->unit, Pending::FileState::Unrecognised);
        EXPECT_EQ(Bytes(pending->unitProblem), "runs what this program's unit does not: " + line);
        EXPECT_EQ(Bytes(pending->scriptPath), script.string());
        EXPECT_EQ(pending->scriptPlace, Pending::ScriptPlace::Ours);
    }
}

TEST(PendingRead, TheOlderFormsScriptIsLeftOverOnlyWhenRootsOwnFile) {
    // chown to another uid needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file away";
    }
    TemporaryDirectory temporary;
    const fs::path older = temporary.Path() / "older-script";
    auto read = [&] {
        return Helper::ReadPending(Native((temporary.Path() / "script").string()),
                                   Native((temporary.Path() / "unit").string()),
                                   Native(older.string()), Helper::EnablementQuery::Skip);
    };
    // The older-form script alone, with neither the unit nor the script present, still yields a
    // value that lists it as a leftover but is not pending.
    Write(older, "#!/bin/bash\n");
    std::optional<Pending> pending = read();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->unit, Pending::FileState::Absent);
    EXPECT_EQ(pending->script, Pending::FileState::Absent);
    ASSERT_EQ(pending->leftovers.size(), 1u);
    EXPECT_EQ(Bytes(pending->leftovers[0]), older.string());
    EXPECT_FALSE(pending->IsPending());

    // Once the file belongs to another uid, it is no longer counted as a leftover, and with
    // nothing else present no value is returned.
    ASSERT_EQ(::chown(older.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(read().has_value()) << "another user's file is not this program's";
    fs::remove(older);
    // A link in the older script's place, here to a system file, is likewise not counted.
    fs::create_symlink("/etc/passwd", older);
    EXPECT_FALSE(read().has_value()) << "a link is not this program's";
}

} // namespace
