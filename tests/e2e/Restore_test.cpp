// Whole restores in the sandbox: a reset, the boot-time cleanup, then "--restore" putting back the
// store and the configured files exactly as they were; and every way a restore is refused or
// declined, which must leave the sandbox's upper directories as they were.
#include "tests/e2e/JsonDocument.h"
#include "tests/e2e/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e::paths;

namespace fs = std::filesystem;

// The store's two directories. Items describes both in full, and a restore reports each of them as
// a "store" item.
const char kData[] = "/var/local/tarvane/zrs/Data";
const char kDictionaries[] = "/var/local/tarvane/zrs/DataDictionaries";
// The \xfe byte makes the name invalid UTF-8. Output and log write it as the four characters \xFE,
// while the bytes before it pass through unchanged.
const char kInvalidName[] = "/var/local/tarvane/caf\xc3\xa9 \xfe.conf";

// The configured items: two of one name (the second takes the identifier prefix in the
// archive), a hidden one, one whose name is no UTF-8, and a link.
const std::vector<std::string> kConfigured = {
    "/var/local/tarvane/acq/settings.ini", "/var/local/tarvane/other/settings.ini",
    "/var/local/tarvane/.hidden.conf", kInvalidName, "/etc/qx/current.conf"};

// Owners the tool never uses itself.
constexpr uid_t kUid = 1234;
// Neither id is 0, so a restore that dropped ownership would show up as 0:0 in the Items listing.
constexpr gid_t kGid = 2345;

// Reads the whole file in binary mode, so NUL and non-UTF-8 bytes are kept.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates and rewrites the file. The ASSERT only returns from this helper, so the calling test
// keeps running after a failed write.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// Owner, mode and time of a path placed in the upper directories (a link's own).
void SetMetadata(e2e::Sandbox& sandbox, const std::string& path, mode_t mode, uid_t uid, gid_t gid,
                 std::int64_t seconds, long nanoseconds) {
    // lstat decides whether the path is a link. chmod would follow a link to its target, so a link
    // gets only lchown, plus utimensat with AT_SYMLINK_NOFOLLOW, and both act on the link itself.
    const std::string upper = sandbox.Upper(path).string();
    struct stat info {};
    ASSERT_EQ(::lstat(upper.c_str(), &info), 0) << path;
    ASSERT_EQ(::lchown(upper.c_str(), uid, gid), 0) << path;
    if (!S_ISLNK(info.st_mode)) {
        ASSERT_EQ(::chmod(upper.c_str(), mode), 0) << path;
    }
    // Access and modification times are set to the same value, for example 1600000000.123456789;
    // Describe prints the modification time.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, upper.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The target is stored as given. A relative one such as "a.txt" resolves against the link's own
// folder, and a dangling one is allowed.
void PutLink(e2e::Sandbox& sandbox, const std::string& path, const std::string& target) {
    fs::create_symlink(target, sandbox.Upper(path));
}

// Three xor-shifts of the 64-bit state per byte, keeping its top 8 bits. One seed always yields
// the same bytes, which lets the corrupted-content case find a slice of big.bin inside the archive
// again.
std::string Noise(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        byte = static_cast<char>(seed >> 56);
    }
    return bytes;
}

// A store and configured items with the awkward cases of a real installation.
void PutInstallation(e2e::Sandbox& sandbox) {
    // Nested, hidden, non-UTF-8, read-only and empty directories, then a 70000-byte file, a
    // relative link and a dangling link. After them come the configured items and an acq.ini
    // naming them p0 to p4.
    const std::string data = kData;
    for (const char* directory :
         {"/sub/deeper", "/.hidden-dir", "/caf\xc3\xa9 \xff", "/read-only", "/empty"}) {
        sandbox.PutDirectory(data + directory);
    }
    sandbox.PutFile(data + "/a.txt", "alpha\n");
    sandbox.PutFile(data + "/.hidden", "hidden\n");
    sandbox.PutFile(data + "/caf\xc3\xa9 \xff/\xfe\xfd.bin", "bytes\n");
    sandbox.PutFile(data + "/sub/deeper/big.bin", Noise(70000, 88172645463325252ull));
    sandbox.PutFile(data + "/read-only/locked", "locked\n");
    PutLink(sandbox, data + "/relative-link", "a.txt");
    PutLink(sandbox, data + "/dangling", "/nonexistent/target");
    sandbox.PutFile(std::string(kDictionaries) + "/dictionary.xml", "<dictionary/>\n");
    sandbox.PutFile(kConfigured[0], "[Settings]\nacq=1\n");
    sandbox.PutFile(kConfigured[1], "[Settings]\nother=2\n");
    sandbox.PutFile(kConfigured[2], "hidden configuration\n");
    sandbox.PutFile(kConfigured[3], "a name that is no UTF-8\n");
    sandbox.PutDirectory("/etc/qx");
    // kConfigured[4] is a link to the first configured file, so it is restored as a link and not
    // as a copy of its target.
    PutLink(sandbox, kConfigured[4], "/var/local/tarvane/acq/settings.ini");
    std::string paths = "[Paths]\n";
    for (std::size_t i = 0; i < kConfigured.size(); ++i) {
        paths += "p" + std::to_string(i) + "=" + kConfigured[i] + "\n";
    }
    // acq.ini names all five items and two services. Only acq.service is marked active at the end,
    // so it is the only one the reset stops.
    sandbox.PutFile("/usr/share/qx-resetqxconfig/acq.ini",
                    paths + "[Services]\ns1=acq.service\ns2=idle.service\n");
    // Files first, directories after what they hold.
    SetMetadata(sandbox, data + "/a.txt", 0640, kUid, kGid, 1600000000, 123456789);
    SetMetadata(sandbox, data + "/.hidden", 0600, 0, kGid, 1600000001, 1);
    SetMetadata(sandbox, data + "/caf\xc3\xa9 \xff/\xfe\xfd.bin", 0664, kUid, kGid, 1600000002, 2);
    SetMetadata(sandbox, data + "/sub/deeper/big.bin", 0755, 0, 0, 1600000003, 999999999);
    SetMetadata(sandbox, data + "/read-only/locked", 0444, kUid, kGid, 1600000004, 4);
    SetMetadata(sandbox, data + "/relative-link", 0777, kUid, kGid, 1600000005, 5);
    SetMetadata(sandbox, data + "/dangling", 0777, 0, 0, 1600000006, 6);
    SetMetadata(sandbox, std::string(kDictionaries) + "/dictionary.xml", 0644, 0, 0, 1600000007, 7);
    SetMetadata(sandbox, kConfigured[0], 0640, kUid, kGid, 1700000000, 10);
    SetMetadata(sandbox, kConfigured[1], 0600, 0, kGid, 1700000001, 11);
    SetMetadata(sandbox, kConfigured[2], 0644, kUid, 0, 1700000002, 12);
    SetMetadata(sandbox, kConfigured[3], 0644, 0, 0, 1700000003, 13);
    SetMetadata(sandbox, kConfigured[4], 0777, kUid, kGid, 1700000004, 14);
    SetMetadata(sandbox, data + "/sub/deeper", 0700, kUid, kGid, 1500000000, 20);
    // 02775 carries the setgid bit, and the restore output is expected to name it as "mode 2775
    // (setgid)".
    SetMetadata(sandbox, data + "/sub", 02775, 0, kGid, 1500000001, 21);
    SetMetadata(sandbox, data + "/.hidden-dir", 0750, 0, 0, 1500000002, 22);
    SetMetadata(sandbox, data + "/caf\xc3\xa9 \xff", 0711, 0, 0, 1500000003, 23);
    SetMetadata(sandbox, data + "/read-only", 0555, 0, 0, 1500000004, 24);
    SetMetadata(sandbox, data + "/empty", 0755, kUid, kGid, 1500000005, 25);
    SetMetadata(sandbox, data, 0750, kUid, kGid, 1400000000, 26);
    SetMetadata(sandbox, kDictionaries, 0755, 0, 0, 1400000001, 27);
    sandbox.SetActive("acq.service");
}

// A file's content as listings show it: its size and a hash, so that a difference stays readable.
std::string Content(const std::string& bytes) {
    // A 64-bit multiply-xor hash over each byte. "alpha\n", for example, shows as "6 bytes #"
    // followed by the hash in hexadecimal, so two contents of the same size still differ in the
    // listing.
    std::uint64_t hash = 1469598103934665603ull;
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    std::ostringstream text;
    text << bytes.size() << " bytes #" << std::hex << hash;
    return text.str();
}

// One line per entry at and below the upper-directory `path`: name, mode, owner, group,
// modification time in nanoseconds, and the size and a hash of the content, or the link target.
void Describe(const fs::path& path, const std::string& name, std::vector<std::string>& lines) {
    struct stat info {};
    // A path that lstat cannot reach is listed as absent rather than failing the test, so a
    // missing item still gives a line to compare.
    if (::lstat(path.c_str(), &info) != 0) {
        lines.push_back(name + " <absent>");
        return;
    }
    // An overlay whiteout stands for a removed entry.
    if (S_ISCHR(info.st_mode) && info.st_rdev == 0) {
        lines.push_back(name + " <removed>");
        return;
    }
    std::ostringstream line;
    // The mode is printed in octal with its type bits. A directory of 0750 reads 40750 and a file
    // of 0640 reads 100640, as the no-manifest test expects.
    line << name << " " << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":"
         << info.st_gid << " " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
    if (S_ISLNK(info.st_mode)) {
        line << " -> " << fs::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
        line << " " << Content(ReadBytes(path));
    }
    lines.push_back(line.str());
    // Links are not followed: lstat described the link itself, so S_ISDIR is false for it.
    if (S_ISDIR(info.st_mode)) {
        // Directory order is unspecified, so every listing goes through Sorted before it is
        // compared.
        for (const auto& entry : fs::directory_iterator(path)) {
            Describe(entry.path(), name + "/" + entry.path().filename().string(), lines);
        }
    }
}

std::string Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The store's directories and the configured items as they stand.
std::string Items(const e2e::Sandbox& sandbox) {
    // Two calls compare equal as strings only when names, modes, owners, nanosecond times and
    // contents all match.
    std::vector<std::string> lines;
    for (const std::string& path : {std::string(kData), std::string(kDictionaries)}) {
        Describe(sandbox.Upper(path), path, lines);
    }
    for (const std::string& path : kConfigured) {
        Describe(sandbox.Upper(path), path, lines);
    }
    return Sorted(lines);
}

// Keeps names longer than four characters that end in ".zip", sorted. For names such as
// 2026_01_01_000000.zip, sorted order is time order. A missing backup root gives an empty list.
std::vector<std::string> Archives(const e2e::Sandbox& sandbox) {
    std::vector<std::string> names;
    if (!fs::is_directory(sandbox.Upper(kBackupRoot))) {
        return names;
    }
    for (const auto& entry : fs::directory_iterator(sandbox.Upper(kBackupRoot))) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".zip") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A reset, then the boot-time cleanup as the next boot runs it: the store and the configured
// items are gone, nothing is pending, the services run again.
void ResetAndReboot(e2e::Sandbox& sandbox) {
    // The reset runs with --no-prompt. The pending script is then run with bash, as the boot would
    // run it, and must remove itself, the store and the configured files.
    const e2e::Result reset = sandbox.Run({"--no-prompt"}, "n\n");
    ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
    const e2e::Result boot = sandbox.RunInside({"bash", kScript});
    ASSERT_EQ(boot.status, 0) << boot.err;
    ASSERT_FALSE(sandbox.Exists(kScript));
    ASSERT_FALSE(sandbox.Exists(kData));
    ASSERT_FALSE(sandbox.Exists(kConfigured[0]));
    // acq.service is marked active again and the call record is cleared, so later checks of
    // Calls() see only the restore's own calls.
    sandbox.SetActive("acq.service");
    sandbox.ClearCalls();
}

// The listing taken before the reset must equal the one after restoring "latest", down to modes,
// owners and nanosecond times.
TEST(Restore, AResetPutBackGivesEveryItemBackExactly) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    const std::string installed = Items(sandbox);
    ResetAndReboot(sandbox);
    ASSERT_EQ(Archives(sandbox).size(), 1u);
    const std::string archive = Archives(sandbox)[0];
    // The archive holds the second configured file of the same name under an identifier.
    const e2e::Result members =
        sandbox.RunInside({"unzip", "-Z1", std::string(kBackupRoot) + "/" + archive});
    // Matches a whole line made of "{", 36 uppercase hex digits or dashes, then "}settings.ini".
    EXPECT_TRUE(
        std::regex_search(members.out, std::regex(R"((^|\n)\{[0-9A-F-]{36}\}settings\.ini\n)")))
        << members.out;

    const e2e::Result result = sandbox.Run({"--restore", "latest", "--no-prompt"}, "");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Items(sandbox), installed);
    // 13 entries: six directories, five files and two links below Data. 70026 bytes is the files
    // only: 70000 + 6 + 7 + 6 + 7, with link targets not counted.
    EXPECT_TRUE(Contains(result.out,
                         "store directory /var/local/tarvane/zrs/Data (13 entries, 70026 bytes)"))
        << result.out;
    // 24 is the length of "a name that is no UTF-8\n".
    EXPECT_TRUE(Contains(result.out, "file /var/local/tarvane/caf\xc3\xa9 \\xFE.conf (24 bytes)"))
        << result.out;
    EXPECT_TRUE(
        Contains(result.out, "link /etc/qx/current.conf -> /var/local/tarvane/acq/settings.ini"))
        << result.out;
    EXPECT_TRUE(Contains(result.out, "The backup was restored.\n")) << result.out;
    // Mode and owner of each item, and every set-id entry of a store directory named.
    EXPECT_TRUE(Contains(result.out, "(13 entries, 70026 bytes), mode 0750, owner 1234:2345,"))
        << result.out;
    // The owner is uid 0 and is printed as root, while group 2345 has no name and appears as a
    // number.
    EXPECT_TRUE(Contains(result.out,
                         "       /var/local/tarvane/zrs/Data/sub, mode 2775 (setgid), owner "
                         "root:2345\n"))
        << result.out;
    // Not a terminal: no progress line.
    EXPECT_FALSE(Contains(result.err, "Restoring:")) << result.err;
    // Only what the reset stopped and is running now is stopped, and started again.
    EXPECT_EQ(sandbox.Calls(), "systemctl is-active -q acq.service\n"
                               "systemctl stop acq.service\n"
                               "systemctl start acq.service\n");
    // Nothing was there to back up: no archive of its own.
    EXPECT_EQ(Archives(sandbox), std::vector<std::string>{archive});
    const std::string log = sandbox.Read(kLog);
    // 7 items: the two store directories and the five configured entries.
    EXPECT_TRUE(Contains(log, "Restored from archive " + std::string(kBackupRoot) + "/" + archive +
                                  ": 7 items\n"))
        << log;
    EXPECT_TRUE(Contains(log, "Restored file /var/local/tarvane/caf\xc3\xa9 \\xFE.conf")) << log;
    // Nothing staged is left beside the items.
    for (const std::string& directory :
         {std::string("/var/local/tarvane/zrs"), std::string("/var/local/tarvane"),
          std::string("/etc/qx")}) {
        // Three of the folders that hold restored items are scanned for leftover staging names.
        for (const auto& entry : fs::directory_iterator(sandbox.Upper(directory))) {
            EXPECT_FALSE(Contains(entry.path().filename().string(), ".resetqxconfig-restore-"))
                << entry.path();
        }
    }
}

// Restoring the first archive must first save what it replaces in a second archive that only its
// owner can read, mode 0600. Restoring that second archive must then give back the post-reboot
// state, DataDictionaries aside.
TEST(Restore, WhatARestoreReplacesIsArchivedFirstAndCanBePutBackInTurn) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    const std::string installed = Items(sandbox);
    ResetAndReboot(sandbox);
    const std::string first = Archives(sandbox)[0];
    // The services made new data since the reboot.
    sandbox.PutFile(std::string(kData) + "/new.txt", "made after the reboot\n");
    SetMetadata(sandbox, std::string(kData) + "/new.txt", 0600, kUid, 0, 1800000000, 1);
    for (const std::string& path : kConfigured) {
        if (path != kConfigured[4]) {
            sandbox.PutFile(path, "new content of " + path + "\n");
        }
    }
    PutLink(sandbox, kConfigured[4], "elsewhere");
    const std::string current = Items(sandbox);

    const e2e::Result restore = sandbox.Run({"--restore", first, "--no-prompt"}, "");
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(Items(sandbox), installed);
    const std::vector<std::string> archives = Archives(sandbox);
    ASSERT_EQ(archives.size(), 2u);
    // With two archives, whichever one is not `first` is the one the restore made, whatever the
    // sort order.
    const std::string second = archives[0] == first ? archives[1] : archives[0];
    EXPECT_TRUE(Contains(sandbox.Read(kLog), "Backed up before the restore: " +
                                                 std::string(kBackupRoot) + "/" + second + "\n"));
    struct stat info {};
    ASSERT_EQ(::stat(sandbox.Upper(std::string(kBackupRoot) + "/" + second).c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps the set-id, sticky and permission
    // bits, so a regular file of mode 0600 compares equal to 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // The archive of what was replaced puts it back exactly (DataDictionaries was not there
    // then, so it stays as the first restore left it).
    const e2e::Result back = sandbox.Run({"--restore", second, "--no-prompt"}, "");
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    const std::string restoredAgain = Items(sandbox);
    const std::string dictionaries = std::string(kDictionaries);
    // Drops every line that starts with the DataDictionaries path and keeps the order of the rest;
    // both listings are already sorted by Items.
    auto withoutDictionaries = [&](const std::string& text) {
        std::istringstream in(text);
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(dictionaries, 0) != 0) {
                kept += line + "\n";
            }
        }
        return kept;
    };
    EXPECT_EQ(withoutDictionaries(restoredAgain), withoutDictionaries(current));
    // Both source archives are still there, beside the third run's.
    const std::vector<std::string> after = Archives(sandbox);
    // Three archives: the reset's, and one from each of the two restores.
    EXPECT_EQ(after.size(), 3u);
    EXPECT_NE(std::find(after.begin(), after.end(), first), after.end());
    EXPECT_NE(std::find(after.begin(), after.end(), second), after.end());
}

// The cases share one sandbox and one snapshot. A case that changed something would also fail
// every later comparison.
TEST(Restore, NothingChangesWhenTheOperatorDeclinesOrOnlyLooks) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    ResetAndReboot(sandbox);
    const std::string before = sandbox.Snapshot();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        e2e::User user;
        int status;
        const char* said;
    } cases[] = {
        {"declined",
         {"--restore", "latest"},
         "n\n",
         e2e::User::Root,
         125,
         "Would you like to restore this backup? (Y/N): "},
        {"input ended",
         {"--restore", "latest"},
         "",
         e2e::User::Root,
         125,
         "Would you like to restore this backup? (Y/N): "},
        {"dry run",
         {"--restore", "latest", "--dry-run"},
         "",
         e2e::User::Root,
         0,
         "The restore is possible; nothing was changed (--dry-run).\n"},
        {"dry run without root",
         {"--restore", "latest", "--dry-run"},
         "",
         e2e::User::Nobody,
         4,
         "can be read by the superuser only."},
        {"not the superuser",
         {"--restore", "latest"},
         "y\n",
         e2e::User::Nobody,
         1,
         "superuser permissions"},
        {"no such archive",
         {"--restore", "2001_01_01_000000", "--no-prompt"},
         "",
         e2e::User::Root,
         4,
         "No archive 2001_01_01_000000 was found"},
    };
    // Expected statuses: 125 when declined or when input ends, 0 for a dry run, 4 when refused,
    // and 1 without superuser rights.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::Result result = sandbox.Run(c.args, c.input, c.user);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, c.said)) << result.out;
        EXPECT_EQ(sandbox.Snapshot(), before);
        EXPECT_EQ(sandbox.Calls(), "");
    }
}

// A reset without the reboot leaves the script pending. A real restore and a dry run must both
// refuse with status 4, point at --cancel, and change nothing.
TEST(Restore, RefusedWhileAResetIsPending) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    const e2e::Result reset = sandbox.Run({"--no-prompt"}, "n\n");
    ASSERT_EQ(reset.status, 0) << reset.err;
    sandbox.ClearCalls();
    // Calls are cleared before the snapshot so that the reset's own systemctl calls do not count.
    const std::string before = sandbox.Snapshot();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--restore", "latest", "--no-prompt"},
          std::vector<std::string>{"--restore", "latest", "--dry-run"}}) {
        const e2e::Result result = sandbox.Run(args, "y\n");
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, "A reset is pending")) << result.out;
        EXPECT_TRUE(Contains(result.out, "resetqxconfig --cancel")) << result.out;
        EXPECT_EQ(sandbox.Snapshot(), before);
        EXPECT_EQ(sandbox.Calls(), "");
    }
}

// What "--restore ARCHIVE --dry-run --json" shows: the plan with every item's mode and owner, a
// name that is no UTF-8 byte for byte, and each refusal with its reasons; nothing changed.
TEST(RestoreJson, ThePlanAndItsRefusalsAsOneDocument) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    ResetAndReboot(sandbox);
    const std::string before = sandbox.Snapshot();
    // Every run gets "y\n" yet changes nothing, since --dry-run never acts. The output must begin
    // with "{" at its first byte, and ParseDocument then requires it to be one document.
    auto run = [&](e2e::User user, int status) {
        const e2e::Result result =
            sandbox.Run({"--restore", "latest", "--dry-run", "--json"}, "y\n", user);
        EXPECT_EQ(result.status, status) << result.err;
        EXPECT_EQ(result.out.rfind("{", 0), 0u) << result.out;
        EXPECT_EQ(sandbox.Snapshot(), before);
        EXPECT_EQ(sandbox.Calls(), "");
        return std::pair{e2e::ParseDocument(result.out), result.err};
    };
    {
        SCOPED_TRACE("possible");
        const auto [doc, err] = run(e2e::User::Root, 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(doc["format"], 1);
        EXPECT_EQ(doc["command"], "restore-dry-run");
        EXPECT_EQ(doc["possible"], true);
        EXPECT_TRUE(doc["refusal"].is_null());
        EXPECT_EQ(doc["archive"]["path"].get<std::string>().rfind(kBackupRoot, 0), 0u);
        const nlohmann::json& plan = doc["plan"];
        EXPECT_EQ(plan["has_manifest"], true);
        EXPECT_EQ(plan["services"], nlohmann::json::parse(R"([{"name": "acq.service"}])"));
        std::map<std::string, nlohmann::json> items;
        // Items are keyed by their real bytes. path_bytes, when present, gives the exact name,
        // while path holds a printable form with \xFE escaped.
        for (const auto& item : plan["items"]) {
            items[item.contains("path_bytes") ? e2e::BytesOf(item["path_bytes"])
                                              : item["path"].get<std::string>()] = item;
        }
        // The ASSERT returns from the test if the key is missing; std::map::operator[] below would
        // otherwise insert a null item and compare against it.
        ASSERT_EQ(items.count(kInvalidName), 1u) << plan["items"];
        EXPECT_EQ(items[kInvalidName]["path"], "/var/local/tarvane/caf\xc3\xa9 \\xFE.conf");
        EXPECT_EQ(items[kInvalidName]["kind"], "file");
        EXPECT_EQ(items[kInvalidName]["mode"], "0644");
        EXPECT_EQ(items[kInvalidName]["present"], false);
        EXPECT_EQ(items[kConfigured[0]]["mode"], "0640");
        // A uid with no name appears as the string "1234", and the mode as a four-digit octal
        // string.
        EXPECT_EQ(items[kConfigured[0]]["owner"], "1234");
        EXPECT_EQ(items[kConfigured[0]]["setuid"], false);
        EXPECT_EQ(items[kConfigured[4]]["kind"], "link");
        EXPECT_EQ(items[kConfigured[4]]["target"], "/var/local/tarvane/acq/settings.ini");
        EXPECT_EQ(items[kData]["kind"], "store");
        EXPECT_TRUE(items[kData]["entries"].is_number());
    }
    {
        SCOPED_TRACE("without superuser rights");
        // Without root rights the archive cannot be read, so its check appears once under
        // "unchecked" and the run ends with 4.
        const auto [doc, err] = run(e2e::User::Nobody, 4);
        EXPECT_EQ(doc["possible"], false);
        ASSERT_EQ(doc["unchecked"].size(), 1u) << doc;
        EXPECT_TRUE(Contains(doc["unchecked"][0], "can be read by the superuser only.")) << doc;
    }
    {
        // This block comes last because it leaves a reset pending in the shared sandbox, and it
        // takes its own snapshot for the same reason.
        SCOPED_TRACE("a reset pending");
        const e2e::Result reset = sandbox.Run({"--no-prompt"}, "n\n");
        ASSERT_EQ(reset.status, 0) << reset.err;
        sandbox.ClearCalls();
        const std::string pending = sandbox.Snapshot();
        const e2e::Result result = sandbox.Run({"--restore", "latest", "--dry-run", "--json"}, "");
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(sandbox.Snapshot(), pending);
        const nlohmann::json doc = e2e::ParseDocument(result.out);
        EXPECT_EQ(doc["possible"], false);
        EXPECT_EQ(doc["pending_reset"], true);
        EXPECT_TRUE(Contains(doc["refusal"], "A reset is pending")) << doc;
    }
}

// Writes an archive by hand inside the sandbox: the files of `run` (placed under /var/tmp/run)
// zipped as a reset zips its run directory.
void ZipRun(e2e::Sandbox& sandbox, const std::string& archive) {
    // Runs as root inside the sandbox with umask 077. -r recurses and -y stores links as links,
    // and "$0" is the archive path given as the next argument.
    const e2e::Result zip = sandbox.RunInside(
        {"sh", "-c", "cd /var/tmp/run && umask 077 && zip -qry \"$0\" .", archive});
    ASSERT_EQ(zip.status, 0) << zip.err;
    // The run directory is removed afterwards, so the next archive built there starts empty.
    const e2e::Result clean = sandbox.RunInside({"rm", "-rf", "/var/tmp/run"});
    ASSERT_EQ(clean.status, 0) << clean.err;
}

// The hand-made archive has no manifest. Data and DataDictionaries go back to the store,
// calibration.ini is left unplaced, and the Data that stood there (current.txt) is replaced and
// archived.
TEST(Restore, AnArchiveWithoutManifestPutsBackItsStoreOnly) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    sandbox.PutFile("/var/tmp/run/Data/a.txt", "old alpha\n", 0640);
    sandbox.PutFile("/var/tmp/run/Data/sub/b.txt", "old beta\n", 0600);
    fs::create_symlink("a.txt", sandbox.Upper("/var/tmp/run/Data/link"));
    sandbox.PutFile("/var/tmp/run/DataDictionaries/dictionary.xml", "<old/>\n");
    sandbox.PutFile("/var/tmp/run/calibration.ini", "old calibration\n");
    // kUid and kGid are set only to be lost: the checks below expect every restored entry to be
    // owned by 0:0.
    SetMetadata(sandbox, "/var/tmp/run/Data/a.txt", 0640, kUid, kGid, 1500000001, 0);
    SetMetadata(sandbox, "/var/tmp/run/Data/sub", 0750, kUid, kGid, 1500000002, 0);
    SetMetadata(sandbox, "/var/tmp/run/Data", 0755, 0, 0, 1500000003, 0);
    // Before the restore, only Data with current.txt exists in the store; DataDictionaries is
    // absent.
    sandbox.PutDirectory("/var/local/tarvane/zrs");
    sandbox.PutFile(std::string(kData) + "/current.txt", "current\n");
    sandbox.PutDirectory(kBackupRoot);
    const std::string archive = std::string(kBackupRoot) + "/2019_05_01_120000.zip";
    ZipRun(sandbox, archive);

    const e2e::Result result = sandbox.Run({"--restore", "2019_05_01_120000", "--no-prompt"}, "");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "made before archives carried a manifest")) << result.out;
    EXPECT_TRUE(Contains(result.out, "Not placed, their original location is unknown:\n"
                                     "     calibration.ini\n"))
        << result.out;
    std::vector<std::string> lines;
    Describe(sandbox.Upper(kData), "Data", lines);
    Describe(sandbox.Upper(kDictionaries), "DataDictionaries", lines);
    // Modes and times as zip recorded them (whole seconds), owned by root.
    const std::string actual = Sorted(lines);
    EXPECT_TRUE(Contains(actual, "Data 40755 0:0 1500000003.0\n")) << actual;
    EXPECT_TRUE(Contains(actual, "Data/a.txt 100640 0:0 1500000001.0 " + Content("old alpha\n")))
        << actual;
    EXPECT_TRUE(Contains(actual, "Data/sub 40750 0:0 1500000002.0\n")) << actual;
    EXPECT_TRUE(Contains(actual, "Data/link 120777 0:0 ")) << actual;
    EXPECT_TRUE(Contains(actual, " -> a.txt\n")) << actual;
    EXPECT_TRUE(Contains(actual, "DataDictionaries/dictionary.xml 100644 0:0 ")) << actual;
    EXPECT_FALSE(Contains(actual, "current.txt")) << actual;
    // The data it replaced went into an archive of its own.
    EXPECT_EQ(Archives(sandbox).size(), 2u);
    EXPECT_FALSE(sandbox.Exists("/var/local/tarvane/calibration.ini"));
}

// Each case pairs a change to the reset's archive with the reason the refusal must give.
struct DamageCase {
    const char* name;
    // Changes the archive of the reset (its path given).
    std::function<void(e2e::Sandbox&, const std::string&)> damage;
    const char* reason;
};

// A hand-made archive holding one file "x.ini" whose manifest gives it the original `original`.
void PutForgedArchive(e2e::Sandbox& sandbox, const std::string& archive, const std::string& kind,
                      const std::string& original) {
    // The record gives the kind, the mode with its type bits, a time, the member's size (7 for
    // "forged\n") and the member name, then the original path. "end 1" matches the single record.
    sandbox.PutFile("/var/tmp/run/x.ini", "forged\n");
    const bool store = kind == "store";
    if (store) {
        sandbox.PutDirectory("/var/tmp/run/Data");
    }
    const std::string record =
        store ? "store 40755 0 0 1600000000.000000000 0 Data/ " + original + "\n"
              : "file 100644 0 0 1600000000.000000000 7 x.ini " + original + "\n";
    sandbox.PutFile("/var/tmp/run/.resetqxconfig-manifest",
                    "resetqxconfig-manifest 1\n" + record + "end 1\n");
    // Any archive already at that path is removed first, so zip writes a new one instead of adding
    // to the old.
    sandbox.RunInside({"rm", "-f", archive});
    ZipRun(sandbox, archive);
}

TEST(Restore, ADamagedOrForgedArchiveChangesNothing) {
    E2E_REQUIRE_SANDBOX();
    const DamageCase cases[] = {
        {"truncated",
         [](e2e::Sandbox& sandbox, const std::string& archive) {
             // Halving the file cuts off the central directory at the end of the zip.
             const fs::path upper = sandbox.Upper(archive);
             fs::resize_file(upper, fs::file_size(upper) / 2);
         },
         "is damaged: it cannot be read as a zip archive"},
        {"corrupted content",
         [](e2e::Sandbox& sandbox, const std::string& archive) {
             // The big file is stored as it is: a flipped byte fails its checksum.
             const fs::path upper = sandbox.Upper(archive);
             std::string bytes = ReadBytes(upper);
             // Noise with the same seed reproduces big.bin. Finding 64 bytes from its middle works
             // only because the file is stored uncompressed, as noted above.
             const std::size_t at =
                 bytes.find(Noise(70000, 88172645463325252ull).substr(35000, 64));
             ASSERT_NE(at, std::string::npos);
             // XOR with 0x40 flips one bit; the size stays the same, so only the checksum can
             // notice the change.
             bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
             WriteBytes(upper, bytes);
         },
         "The member Data/sub/deeper/big.bin is damaged."},
        {"a file outside the configured paths",
         [](e2e::Sandbox& sandbox, const std::string& archive) {
             PutForgedArchive(sandbox, archive, "file", "/etc/passwd");
         },
         "/etc/passwd is not a path the reset configuration names: nothing is put back there."},
        {"a store directory elsewhere",
         [](e2e::Sandbox& sandbox, const std::string& archive) {
             PutForgedArchive(sandbox, archive, "store", "/etc/systemd");
         },
         "/etc/systemd is not one of the store's directories"},
        {"two members of one name",
         [](e2e::Sandbox& sandbox, const std::string& archive) {
             // Zip tools disagree on which of the two counts: the archive is refused.
             sandbox.PutFile("/var/tmp/run/x.ino", "second\n");
             PutForgedArchive(sandbox, archive, "file", kConfigured[0]);
             const fs::path upper = sandbox.Upper(archive);
             std::string bytes = ReadBytes(upper);
             // The two names are the same length. Turning the fifth character from 'o' into 'i' at
             // every occurrence in the archive leaves two members named x.ini.
             for (std::size_t at = bytes.find("x.ino"); at != std::string::npos;
                  at = bytes.find("x.ino", at + 1)) {
                 bytes[at + 4] = 'i';
             }
             WriteBytes(upper, bytes);
         },
         "is damaged: it cannot be read as a zip archive"},
        {"a configured path through a link",
         [](e2e::Sandbox& sandbox, const std::string& archive) {
             // The configuration names a file below a directory that is now a link to /etc.
             sandbox.PutFile("/usr/share/qx-resetqxconfig/linked.ini",
                             "[Paths]\np=/var/local/tarvane/linked/x.ini\n");
             PutLink(sandbox, "/var/local/tarvane/linked", "/etc");
             PutForgedArchive(sandbox, archive, "file", "/var/local/tarvane/linked/x.ini");
         },
         "/var/local/tarvane/linked is a symbolic link: nothing is put back through it"},
    };
    // Each case gets a fresh installation, reset and reboot. The damage comes before the snapshot,
    // so the check is that the restore itself changes nothing and calls nothing.
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutInstallation(sandbox);
        ResetAndReboot(sandbox);
        const std::string archive = std::string(kBackupRoot) + "/" + Archives(sandbox)[0];
        c.damage(sandbox, archive);
        const std::string before = sandbox.Snapshot();
        const e2e::Result result = sandbox.Run({"--restore", archive, "--no-prompt"}, "y\n");
        EXPECT_EQ(result.status, 4) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, "The restore is refused; nothing was changed:"))
            << result.out;
        EXPECT_TRUE(Contains(result.out, c.reason)) << result.out;
        EXPECT_EQ(sandbox.Snapshot(), before);
        EXPECT_EQ(sandbox.Calls(), "");
    }
}

} // namespace

namespace {

// The hook line that sends `signal` to the program from inside a stand-in: the stand-in's parent.
std::string SignalProgram(const std::string& signal) {
    // Field four of the stat line is the parent ID of $PPID, and that process gets the signal.
    return "read -r _ _ _ program _ </proc/$PPID/stat && kill -" + signal + " \"$program\"";
}

// Four failures after the question: status 6 when an item or a service start fails, 5 when the
// backup cannot be made, and 143 for SIGTERM. In all of them acq.service must be started again.
TEST(Restore, FailuresAreSaidLoggedAndCounted) {
    E2E_REQUIRE_SANDBOX();
    const struct {
        const char* name;
        std::function<void(e2e::Sandbox&)> prepare;
        int status;
        const char* said;
        const char* logged;
        // Whether the items are as the reset found them afterwards (else as they were before).
        bool restored;
    } cases[] = {
        {"a directory swapped for a link while the services stop",
         [](e2e::Sandbox& sandbox) {
             sandbox.PutDirectory("/var/tmp/trap");
             // At each stop, the hook moves the folder holding the second settings.ini away and
             // puts a link to /var/tmp/trap in its place.
             sandbox.SetHook("[[ $1 == systemctl && $2 == stop ]] && "
                             "mv /var/local/tarvane/other /var/local/tarvane/other.moved && "
                             "ln -s /var/tmp/trap /var/local/tarvane/other");
         },
         6, "Not restored: /var/local/tarvane/other: is a symbolic link",
         "Not restored: /var/local/tarvane/other: is a symbolic link\n", true},
        {"a service that does not start again",
         [](e2e::Sandbox& sandbox) { sandbox.SetSystemctlExit("start", 3); }, 6,
         "Starting service acq.service failed.",
         "Failed starting service acq.service with error code 3\n", true},
        {"a backup that cannot be made",
         [](e2e::Sandbox& sandbox) {
             // A changed item gives the restore something to back up; with zip hidden, that backup
             // fails before anything is placed.
             sandbox.PutFile(kConfigured[0], "made after the reboot\n");
             sandbox.HideProgram("zip");
         },
         5, "Backing up the current data failed; nothing was restored.",
         "Backup before the restore failed, nothing was restored", false},
        {"an interruption while the services stop",
         [](e2e::Sandbox& sandbox) {
             sandbox.SetHook("[[ $1 == systemctl && $2 == stop ]] && " + SignalProgram("TERM"));
         },
         143, "The Kelmant Utility was interrupted.",
         "Restore interrupted by signal 15 after 0 items.\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Sandbox sandbox;
        PutInstallation(sandbox);
        const std::string installed = Items(sandbox);
        ResetAndReboot(sandbox);
        c.prepare(sandbox);
        // `before` is taken after prepare, so in the cases where nothing is restored the expected
        // state already includes the prepared change.
        const std::string before = Items(sandbox);
        const e2e::Result result = sandbox.Run({"--restore", "latest", "--no-prompt"}, "");
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, std::string("\033[31m") + c.said)) << result.out;
        EXPECT_TRUE(Contains(sandbox.Read(kLog), c.logged)) << sandbox.Read(kLog);
        // Whatever failed, the stopped service runs again.
        EXPECT_TRUE(Contains(sandbox.Calls(), "systemctl start acq.service\n")) << sandbox.Calls();
        if (!c.restored) {
            EXPECT_EQ(Items(sandbox), before);
            continue;
        }
        // Every other item is back.
        std::istringstream installedLines(installed);
        // Every installed line outside /var/local/tarvane/other/ must appear in the current
        // listing; that folder is now a link and its item was refused.
        const std::string now = Items(sandbox);
        for (std::string line; std::getline(installedLines, line);) {
            if (line.rfind("/var/local/tarvane/other/", 0) != 0) {
                EXPECT_TRUE(Contains(now, line + "\n")) << line;
            }
        }
        // The trap folder exists only in the first case, and it must be empty: nothing was written
        // through the link.
        if (sandbox.Exists("/var/tmp/trap")) {
            EXPECT_TRUE(fs::is_empty(sandbox.Upper("/var/tmp/trap")));
        }
    }
}

} // namespace

namespace {

// A manifest line for one configured file of 7 bytes stored as "x.ini" (mode with type bits).
std::string FileRecord(const std::string& mode, const std::string& original) {
    // 7 matches the callers' contents: "forged\n", "checked", "swapped" and "setuid\n" are all 7
    // bytes.
    return "file " + mode + " 0 0 1600000000.000000000 7 x.ini " + original + "\n";
}

// The manifest of an archive holding "x.ini" for `original` and stopping `services`.
std::string ForgedManifest(const std::vector<std::string>& services, const std::string& records) {
    // The closing "end N" counts services plus records, one record per newline in `records`. Three
    // services with kSetuidRecord give 3 + 2 = 5.
    std::string text = "resetqxconfig-manifest 1\n";
    std::size_t count = 0;
    for (const std::string& service : services) {
        text += "service " + service + "\n";
        ++count;
    }
    for (std::size_t at = records.find('\n'); at != std::string::npos;
         at = records.find('\n', at + 1)) {
        ++count;
    }
    return text + records + "end " + std::to_string(count) + "\n";
}

// An archive made by root, as a reset zips its run directory: "x.ini" holding `content` (7
// bytes) and the manifest `manifest`.
void PutRootArchive(e2e::Sandbox& sandbox, const std::string& archive, const std::string& content,
                    const std::string& manifest) {
    sandbox.PutFile("/var/tmp/run/x.ini", content);
    sandbox.PutFile("/var/tmp/run/.resetqxconfig-manifest", manifest);
    ZipRun(sandbox, archive);
}

// The attack: a setuid root file at a configured path, the configured link pointed at
// /etc/shadow, and sshd, dbus and the journal stopped and started by root.
const char kSetuidRecord[] = "file 104755 0 0 1600000000.000000000 7 x.ini "
                             "/var/local/tarvane/acq/settings.ini\n"
                             "link 120777 0 0 1600000000.000000000 11 shadow /etc/qx/current.conf "
                             "/etc/shadow\n";
// None of these appear in acq.ini, and the empty call record checks that none of them is stopped
// or started.
const std::vector<std::string> kSystemServices = {"sshd.service", "dbus.service",
                                                  "systemd-journald.service"};

// A directory of the real /tmp (which the sandbox shares) owned by nobody, removed at the end.
class NobodysTemporary {
public:
    // mkdtemp fills in the XXXXXX. 65534 is the uid and gid the refusal messages report as "owned
    // by user 65534".
    NobodysTemporary() {
        std::string pattern = "/tmp/resetqxconfig-nobody.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr || ::chown(pattern.c_str(), 65534, 65534) != 0) {
            ADD_FAILURE() << "cannot make " << pattern;
        }
        path_ = pattern;
    }
    // Removes the folder and the .zip beside it that the test writes, ignoring errors so that the
    // destructor does not throw after a failed setup.
    ~NobodysTemporary() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::remove(path_ + ".zip", ignored);
    }
    NobodysTemporary(const NobodysTemporary&) = delete;
    NobodysTemporary& operator=(const NobodysTemporary&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Zips the forged attack as nobody into `archive` (nobody must be able to write there).
void ZipAsNobody(e2e::Sandbox& sandbox, const std::string& work, const std::string& archive) {
    // Runs as nobody with set -e. It builds run/ under `work` holding x.ini, a link to /etc/shadow
    // and the manifest passed as $2, then zips that into $1.
    const e2e::Result made = sandbox.RunInside(
        {"sh", "-c",
         "set -e; rm -rf \"$0/run\"; mkdir \"$0/run\"; cd \"$0/run\"; printf 'forged\\n' >x.ini; "
         "ln -s /etc/shadow shadow; printf '%s' \"$2\" >.resetqxconfig-manifest; "
         "zip -qry \"$1\" .",
         work, archive, ForgedManifest(kSystemServices, kSetuidRecord)},
        "", e2e::User::Nobody);
    ASSERT_EQ(made.status, 0) << made.err;
}

// Five archives that root alone could not have written. Each is tried with --no-prompt and with
// --dry-run, and must be refused with status 4 before the question or the plan appears.
TEST(Restore, AnArchiveAnyoneButRootCouldHaveWrittenIsRefusedBeforeAnything) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    for (const std::string& service : kSystemServices) {
        // The three system services are marked active, so a stop of any of them would show up in
        // Calls().
        sandbox.SetActive(service);
    }
    sandbox.PutDirectory(kBackupRoot);
    NobodysTemporary nobodys;
    // Written by nobody in /tmp.
    const std::string inTmp = nobodys.Path() + ".zip";
    ZipAsNobody(sandbox, nobodys.Path(), inTmp);
    // Root's archive in a folder nobody owns.
    sandbox.PutDirectory("/var/lib/nobodys");
    // The folder becomes nobody's while the archive inside it stays root's.
    ASSERT_EQ(::chown(sandbox.Upper("/var/lib/nobodys").c_str(), 65534, 65534), 0);
    const std::string forged = ForgedManifest(kSystemServices, kSetuidRecord);
    sandbox.PutFile("/var/tmp/run/x.ini", "forged\n");
    fs::create_symlink("/etc/shadow", sandbox.Upper("/var/tmp/run/shadow"));
    sandbox.PutFile("/var/tmp/run/.resetqxconfig-manifest", forged);
    ZipRun(sandbox, "/var/lib/nobodys/2026_01_01_000000.zip");
    // In the backup root, but writable by others, or nobody's.
    const std::string writable = std::string(kBackupRoot) + "/2026_01_02_000000.zip";
    const std::string nobodysFile = std::string(kBackupRoot) + "/2026_01_03_000000.zip";
    // Two copies of root's archive in the backup root: one is made writable by all, the other is
    // given to nobody.
    for (const std::string& archive : {writable, nobodysFile}) {
        fs::copy_file(sandbox.Upper("/var/lib/nobodys/2026_01_01_000000.zip"),
                      sandbox.Upper(archive));
    }
    ASSERT_EQ(::chmod(sandbox.Upper(writable).c_str(), 0666), 0);
    ASSERT_EQ(::chown(sandbox.Upper(nobodysFile).c_str(), 65534, 65534), 0);
    // A bare name nobody planted in a current directory anyone may write.
    const fs::path cwd = sandbox.Directory() / "cwd";
    // Mode 01777 is sticky and writable by all, like /tmp. A bare name is looked for in the backup
    // root, never in the current directory.
    ASSERT_EQ(::chmod(cwd.c_str(), 01777), 0);
    ZipAsNobody(sandbox, nobodys.Path(), (cwd / "2026_01_04_000000.zip").string());

    const std::string before = sandbox.Snapshot();
    const struct {
        const char* name;
        std::string argument;
        std::string said;
    } cases[] = {
        {"written by nobody in /tmp", inTmp,
         "resetqxconfig: /tmp is writable by group or others; an archive is restored only from "
         "folders only root can write\n"},
        {"root's in a folder nobody owns", "/var/lib/nobodys/2026_01_01_000000.zip",
         "resetqxconfig: /var/lib/nobodys is owned by user 65534; an archive is restored only "
         "from folders only root can write\n"},
        {"writable by others", writable,
         "resetqxconfig: " + writable +
             " is writable by group or others; an archive is restored only when root alone can "
             "write it\n"},
        {"nobody's in the backup root", "2026_01_03_000000",
         "resetqxconfig: " + nobodysFile +
             " is owned by user 65534; an archive is restored only when root alone can write "
             "it\n"},
        {"a bare name planted in the current directory", "2026_01_04_000000",
         "No archive 2026_01_04_000000 was found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* mode : {"--no-prompt", "--dry-run"}) {
            const e2e::Result result = sandbox.Run({"--restore", c.argument, mode}, "y\n");
            EXPECT_EQ(result.status, 4) << result.out << result.err;
            EXPECT_TRUE(Contains(result.err + result.out, c.said)) << result.out << result.err;
            EXPECT_FALSE(Contains(result.out, "Would you like")) << result.out;
            EXPECT_FALSE(Contains(result.out, "Put back")) << result.out;
            EXPECT_EQ(sandbox.Snapshot(), before);
            EXPECT_EQ(sandbox.Calls(), "");
        }
    }
    // Refusing the planted archive did not remove it.
    EXPECT_TRUE(fs::exists(cwd / "2026_01_04_000000.zip"));
}

// The check and the placing read one file: what is renamed over its path after the check (here
// while the services stop, after the question) is never read.
TEST(Restore, ThePlacingReadsTheArchiveThatWasChecked) {
    // Both archives carry the same manifest, names and sizes. Without --no-prompt, "y\n" answers
    // the question, and the hook then moves swapped.zip over the checked path at the first stop.
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    sandbox.PutDirectory(kBackupRoot);
    const std::string checked = std::string(kBackupRoot) + "/2026_01_01_000000.zip";
    const std::string manifest =
        ForgedManifest({"acq.service"}, FileRecord("100640", kConfigured[0]));
    PutRootArchive(sandbox, checked, "checked", manifest);
    // Same names and sizes, other bytes: only its content tells it apart.
    PutRootArchive(sandbox, "/var/tmp/swapped.zip", "swapped", manifest);
    sandbox.SetHook("[[ $1 == systemctl && $2 == stop ]] && mv /var/tmp/swapped.zip " + checked);
    const e2e::Result result = sandbox.Run({"--restore", checked}, "y\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(sandbox.Calls(), "systemctl stop acq.service\n")) << sandbox.Calls();
    // swapped.zip is gone, which shows the mv ran and replaced the checked path before the
    // placing.
    EXPECT_FALSE(sandbox.Exists("/var/tmp/swapped.zip"));
    // Finding "checked" shows that the bytes placed came from the archive as it was checked.
    EXPECT_EQ(sandbox.Read(kConfigured[0]), "checked");
}

// Only services the configuration names now are stopped and started; the plan names the others,
// and shows each item's mode and owner with its set-id bits before the question.
TEST(Restore, OnlyConfiguredServicesAreTouchedAndSetIdBitsAreShown) {
    // The forged manifest also asks for sshd.service, which is active, yet only acq.service, named
    // by acq.ini, appears in the calls. Mode 106750 is a regular file with setuid and setgid over
    // 0750.
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    sandbox.SetActive("sshd.service");
    sandbox.PutDirectory(kBackupRoot);
    PutRootArchive(
        sandbox, std::string(kBackupRoot) + "/2026_01_01_000000.zip", "setuid\n",
        ForgedManifest({"sshd.service", "acq.service"}, FileRecord("106750", kConfigured[0])));
    const e2e::Result result = sandbox.Run({"--restore", "latest"}, "y\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The plan is everything printed before the question, so these checks show it appeared before
    // consent was asked.
    const std::size_t question = result.out.find("Would you like to restore this backup?");
    ASSERT_NE(question, std::string::npos) << result.out;
    const std::string plan = result.out.substr(0, question);
    EXPECT_TRUE(Contains(plan, "     file /var/local/tarvane/acq/settings.ini (7 bytes), mode 6750 "
                               "(setuid, setgid), owner root:root\n"))
        << plan;
    EXPECT_TRUE(Contains(plan, "   Ignored, not a configured service: sshd.service\n")) << plan;
    EXPECT_TRUE(Contains(plan, "afterwards: acq.service\n")) << plan;
    EXPECT_EQ(sandbox.Calls(), "systemctl is-active -q acq.service\n"
                               "systemctl stop acq.service\n"
                               "systemctl start acq.service\n");
    EXPECT_TRUE(Contains(sandbox.Read(kLog), "Ignored, not a configured service: sshd.service\n"));
}

// A manifest that inflates past what any reset records is a damaged archive, not a reason to run
// out of memory.
TEST(Restore, AManifestPastTheBoundIsDamaged) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    sandbox.PutDirectory(kBackupRoot);
    sandbox.PutFile("/var/tmp/run/x.ini", "forged\n");
    sandbox.PutFile("/var/tmp/run/.resetqxconfig-manifest", "");
    {
        // 80 MiB of valid service lines: compressed, a few hundred KiB.
        std::ofstream out(sandbox.Upper("/var/tmp/run/.resetqxconfig-manifest"), std::ios::binary);
        // "service acq.service\n" is 20 bytes, so a block of 65536 lines is 1310720 bytes. Writing
        // 64 blocks reaches 80 MiB, which is 83886080 bytes.
        out << "resetqxconfig-manifest 1\n";
        std::string block;
        for (int i = 0; i < 65536; ++i) {
            block += "service acq.service\n";
        }
        for (std::size_t written = 0; written < (80u << 20); written += block.size()) {
            out << block;
        }
        ASSERT_TRUE(out.good());
    }
    ZipRun(sandbox, std::string(kBackupRoot) + "/2026_01_01_000000.zip");
    // Under 16 MiB compressed, so it is the inflated size that the bound of 67108864 bytes
    // rejects, not the archive's own size.
    ASSERT_LT(fs::file_size(sandbox.Upper(std::string(kBackupRoot) + "/2026_01_01_000000.zip")),
              16u << 20);
    const std::string before = sandbox.Snapshot();
    const e2e::Result result = sandbox.Run({"--restore", "latest", "--no-prompt"}, "");
    EXPECT_EQ(result.status, 4) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "is damaged: the manifest is larger than 67108864 bytes"))
        << result.out;
    EXPECT_EQ(sandbox.Snapshot(), before);
    EXPECT_EQ(sandbox.Calls(), "");
}

} // namespace

namespace {

// Settings that preload the recorder of syncs and renames into the program (and keep a sanitizer
// runtime from refusing a library loaded before it).
std::vector<std::string> Recorded(const e2e::Sandbox& sandbox, std::vector<std::string> more = {}) {
    // The recorder library's path comes from E2E_SYSCALL_RECORDER and the trace file sits in the
    // sandbox folder. Any ASAN_OPTIONS already set are kept, with the link-order check appended.
    const char* asan = std::getenv("ASAN_OPTIONS");
    more.push_back(std::string("LD_PRELOAD=") + E2E_SYSCALL_RECORDER);
    more.push_back("RECORDER_TRACE=" + (sandbox.Directory() / "trace").string());
    more.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                   ":verify_asan_link_order=0");
    return more;
}

// The recorded calls of the program itself, "CALL PATH [PATH]" each.
std::vector<std::string> Trace(const e2e::Sandbox& sandbox) {
    // Keeps only the lines that begin with "resetqxconfig " and strips that prefix, leaving for
    // example "rename FROM TO".
    std::istringstream in(ReadBytes(sandbox.Directory() / "trace"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("resetqxconfig ", 0) == 0) {
            calls.push_back(line.substr(std::string("resetqxconfig ").size()));
        }
    }
    return calls;
}

// Parent("/etc/qx/current.conf") is "/etc/qx". A path with no slash comes back whole, because
// substr takes npos as "to the end".
std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Looks only at the last component. With no slash, rfind gives npos and npos + 1 wraps to 0, so
// the whole string is checked.
bool IsStaged(const std::string& path) {
    return Contains(path.substr(path.rfind('/') + 1), ".resetqxconfig-restore-");
}

// The staging names in the directories holding the items.
std::vector<std::string> StagedNames(const e2e::Sandbox& sandbox) {
    // Folders that do not exist are skipped; the result holds sandbox paths, sorted.
    std::vector<std::string> names;
    for (const std::string& directory :
         {std::string("/var/local/tarvane/zrs"), std::string("/var/local/tarvane"),
          std::string("/var/local/tarvane/acq"), std::string("/var/local/tarvane/other"),
          std::string("/etc/qx")}) {
        if (!fs::is_directory(sandbox.Upper(directory))) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(sandbox.Upper(directory))) {
            if (IsStaged(entry.path().string())) {
                names.push_back(directory + "/" + entry.path().filename().string());
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each item is synced under its staging name before it is renamed into place (a store directory
// by syncing its file system, a file by fsync), and its directory is synced after the rename.
TEST(Restore, StagedItemsAreSyncedBeforeTheirRenameAndTheirFolderAfter) {
    // The trace is recorded for one restore of the full installation, and every item's rename into
    // place is checked against the syncs around it.
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutInstallation(sandbox);
    ResetAndReboot(sandbox);
    const e2e::Result result =
        sandbox.Run({"--restore", "latest", "--no-prompt"}, "", e2e::User::Root, Recorded(sandbox));
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> calls = Trace(sandbox);
    std::vector<std::string> items = kConfigured;
    items.push_back(kData);
    items.push_back(kDictionaries);
    for (const std::string& item : items) {
        SCOPED_TRACE(item);
        // Names hold blanks: the line is matched from both ends.
        const auto rename = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
            return call.rfind("rename " + Parent(item) + "/.resetqxconfig-restore-", 0) == 0 &&
                   call.size() > item.size() &&
                   call.compare(call.size() - item.size() - 1, std::string::npos, " " + item) == 0;
        });
        ASSERT_NE(rename, calls.end()) << "not renamed into place";
        // FROM is what lies between "rename " (7 characters) and the blank before the item path.
        const std::string from = rename->substr(7, rename->size() - 7 - item.size() - 1);
        // A link gets no sync of its own before the rename, but every item, the link included,
        // needs its folder fsynced after it.
        const bool link = item == kConfigured[4];
        const bool store = item == kData || item == kDictionaries;
        if (!link) {
            const std::string synced = (store ? "syncfs " : "fsync ") + from;
            // Only calls before the rename are searched, so a sync that came afterwards does not
            // count.
            EXPECT_NE(std::find(calls.begin(), rename, synced), rename)
                << "no \"" << synced << "\" before the rename";
        }
        EXPECT_NE(std::find(rename, calls.end(), "fsync " + Parent(item)), calls.end())
            << "the folder is not synced after the rename";
    }
}

// A final rename that fails puts what stood there back; when that fails too, the console and the
// history log say where it is, and it stays there: --status and --dry-run name it, no later run
// removes it.
TEST(Restore, AFailedRenameIsRolledBackOrItsDataNamedAndKept) {
    E2E_REQUIRE_SANDBOX();
    // With 1, only the rename into place fails and the rename back works. With 2, both fail and
    // the current file stays under its staging name.
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures == 1 ? "the rename back succeeds" : "the rename back fails");
        e2e::Sandbox sandbox;
        PutInstallation(sandbox);
        ResetAndReboot(sandbox);
        // A current .hidden.conf gives the failing rename something to put back.
        sandbox.PutFile(kConfigured[2], "current\n");
        const e2e::Result result =
            sandbox.Run({"--restore", "latest", "--no-prompt"}, "", e2e::User::Root,
                        Recorded(sandbox, {"RECORDER_FAIL_RENAME_TO=.hidden.conf",
                                           "RECORDER_FAIL_COUNT=" + std::to_string(failures)}));
        EXPECT_EQ(result.status, 6) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, "\033[31mNot restored: /var/local/tarvane/.hidden.conf: "
                                         "Input/output error"))
            << result.out;
        // Every other item is back.
        EXPECT_EQ(sandbox.Read(kConfigured[0]), "[Settings]\nacq=1\n");
        const std::vector<std::string> staged = StagedNames(sandbox);
        if (failures == 1) {
            // Rolled back: the current content is at the path again and no staging name is left.
            EXPECT_EQ(sandbox.Read(kConfigured[2]), "current\n");
            EXPECT_EQ(staged, std::vector<std::string>{});
            continue;
        }
        EXPECT_FALSE(sandbox.Exists(kConfigured[2]));
        ASSERT_EQ(staged.size(), 1u);
        const std::string where = staged[0];
        EXPECT_EQ(sandbox.Read(where), "current\n");
        const std::string said =
            "could not be put back (Input/output error) and is now at " + where;
        EXPECT_TRUE(Contains(result.out, said)) << result.out;
        EXPECT_TRUE(Contains(sandbox.Read(kLog), said)) << sandbox.Read(kLog);

        // A killed restore's staging directory beside the store, too.
        const std::string killed = "/var/local/tarvane/zrs/.resetqxconfig-restore-0123456789abcdef";
        sandbox.PutFile(killed + "/Data/a.txt", "alpha\n");
        sandbox.PutFile(killed + "/Data/b.txt", "beta\n");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--status"}, std::vector<std::string>{"--dry-run"}}) {
            SCOPED_TRACE(args[0]);
            const e2e::Result shown = sandbox.Run(args, "");
            EXPECT_TRUE(Contains(shown.out, "Left behind by a restore that did not finish"))
                << shown.out;
            EXPECT_TRUE(Contains(shown.out, "   " + where + ": a file of 8 bytes\n")) << shown.out;
            EXPECT_TRUE(
                Contains(shown.out, "   " + killed + ": a directory holding 3 entries, 11 bytes\n"))
                << shown.out;
            EXPECT_TRUE(Contains(shown.out, "      sudo rm -rf -- '" + where + "'\n")) << shown.out;
        }
        // Neither another restore nor a reset removes them.
        const e2e::Result again = sandbox.Run({"--restore", "latest", "--no-prompt"}, "");
        // Both later runs must succeed, and afterwards both staging entries must still hold their
        // contents.
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        const e2e::Result reset = sandbox.Run({"--no-prompt"}, "n\n");
        EXPECT_EQ(reset.status, 0) << reset.out << reset.err;
        EXPECT_EQ(sandbox.Read(where), "current\n");
        EXPECT_EQ(sandbox.Read(killed + "/Data/b.txt"), "beta\n");
    }
}

} // namespace
