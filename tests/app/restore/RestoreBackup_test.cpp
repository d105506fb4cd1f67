/*
 * Tests that BackUpBeforeRestore archives what currently stands at a restore plan's items before a
 * restore overwrites them. The fixture builds a temporary root with data/ResetConfigs as the
 * backup root and, under live/, a store, a file, a file named like the manifest and a link. It
 * hands the backup a plan of these items plus one absent file, one service name and a sink that
 * collects notes. The tests check the new archive's name, mode, manifest and content, and the
 * pruning of older archives. They also check that an empty plan, a group-writable backup root or
 * an unreadable item leave no archive.
 */
#include "app/restore/RestoreBackup.h"

#include "qx/dsc/osdep/ZipArchive.h"
#include "tests/app/restore/RestoreFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace restore_test;
using Kind = ManifestRecord::Kind;

// Only kind, original and presence are set; every other record field keeps its default.
RestoreItem Item(Kind kind, const std::string& original, bool present) {
    RestoreItem item;
    item.record.kind = kind;
    item.record.original = original;
    item.present = present;
    return item;
}

// Returns bare file names, not paths, of the .zip files directly in `directory`, sorted so they
// compare against a fixed list; the size check skips a file named just ".zip".
std::vector<std::string> ZipFiles(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".zip") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What stands at the items now, backed up as a reset would, beside older archives.
class RestoreBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdir's mode is reduced by the umask, so the chmod calls below pin data and ResetConfigs
        // to 0755; the backup refuses a root writable by group or others, as
        // AnUntrustedBackupRootFailsTheBackup shows.
        for (const char* directory : {"data", "data/ResetConfigs", "live", "live/Data"}) {
            ASSERT_EQ(::mkdir(root_.At(directory).c_str(), 0755), 0) << directory;
        }
        ASSERT_EQ(::chmod(root_.At("data").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(root_.At("data/ResetConfigs").c_str(), 0755), 0);
        WriteBytes(root_.At("live/Data/a.txt"), "current");
        WriteBytes(root_.At("live/cal.ini"), "[Current]\n");
        // A configured file named as the manifest: it takes the identifier prefix.
        WriteBytes(root_.At("live/.resetqxconfig-manifest"), "not a manifest");
        // The relative target makes the link resolve to live/cal.ini.
        ASSERT_EQ(::symlink("cal.ini", root_.At("live/link").c_str()), 0);
        // live/gone.ini is never created and is marked not present; the expected manifest has no
        // record for it.
        plan_.items = {Item(Kind::Store, root_.At("live/Data"), true),
                       Item(Kind::File, root_.At("live/cal.ini"), true),
                       Item(Kind::File, root_.At("live/.resetqxconfig-manifest"), true),
                       // Recorded as a file, a link now: backed up as the link.
                       Item(Kind::File, root_.At("live/link"), true),
                       Item(Kind::File, root_.At("live/gone.ini"), false)};
    }

    // `restored` names the archive being restored, which pruning must keep; each note line goes
    // into notes_ with a newline so tests can search it.
    RestoreBackup BackUp(const std::string& restored) {
        return BackUpBeforeRestore(plan_, Wide(root_.At("data")), Wide(restored),
                                   {"qxzrssvr.service"},
                                   [&](const std::string& line) { notes_ += line + "\n"; });
    }

    TemporaryRoot root_;
    RestorePlan plan_;
    std::string notes_;
};

TEST_F(RestoreBackupTest, ArchivesWhatIsThereWithItsManifestAndKeepsTheRestoredArchive) {
    const std::string backups = root_.At("data/ResetConfigs");
    // Six older archives; the one being restored is the oldest of all.
    for (int i = 0; i < 6; ++i) {
        // Names run from _01 to _06 and modification times from 1000 to 1005 seconds, so name
        // order and age agree.
        const std::string path = backups + "/2020_01_0" + std::to_string(i + 1) + "_000000.zip";
        WriteBytes(path, "PK");
        const struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // The oldest archive is the restored one, so the test shows pruning keeps it although it is
    // not among the three newest: only _02 and _03 are removed.
    const std::string restored = backups + "/2020_01_01_000000.zip";
    const RestoreBackup backup = BackUp(restored);
    ASSERT_EQ(backup.result, RestoreBackup::Result::Archived) << backup.failure;
    const qx::dsc::NString native = qx::dsc::osdep::ToNativeName(backup.archive);
    const std::string archive(native.Data(), native.Size());
    // A fresh name in the same date_time pattern, placed directly in the backup root.
    EXPECT_TRUE(std::regex_match(archive, std::regex(backups + R"(/\d{4}_\d{2}_\d{2}_\d{6}\.zip)")))
        << archive;
    struct stat info {};
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    // The new archive is readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The new archive, the restored one and the three newest others.
    EXPECT_EQ(ZipFiles(backups),
              (std::vector<std::string>{"2020_01_01_000000.zip", "2020_01_04_000000.zip",
                                        "2020_01_05_000000.zip", "2020_01_06_000000.zip",
                                        fs::path(archive).filename().string()}));
    // Only archives are left in the backup root: the run directory went.
    for (const auto& entry : fs::directory_iterator(backups)) {
        EXPECT_FALSE(entry.is_directory()) << entry.path();
    }
    // The manifest is read back from the finished archive; the run directory it was written in no
    // longer exists.
    const std::optional<Manifest> manifest = ReadArchiveManifest(backup.archive);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->services, std::vector<std::string>{"qxzrssvr.service"});
    std::vector<std::string> records;
    for (const ManifestRecord& record : manifest->records) {
        std::string member =
            std::regex_replace(record.member, std::regex(R"(\{[0-9A-F-]{36}\})"), "{ID}");
        records.push_back(std::string(ManifestKindName(record.kind)) + " " + member + " " +
                          record.original.substr(root_.Path().size()));
    }
    // Store entries follow their store, the plan's File at live/link is recorded as a link, and
    // gone.ini has no record.
    EXPECT_EQ(records, (std::vector<std::string>{
                           "store Data/ /live/Data",
                           "store-file Data/a.txt /live/Data/a.txt",
                           "file cal.ini /live/cal.ini",
                           "file {ID}.resetqxconfig-manifest /live/.resetqxconfig-manifest",
                           "link link /live/link",
                       }));
    qx::dsc::osdep::ArchiveMembers members(backup.archive);
    std::string content;
    // The member holds the file's current content.
    ASSERT_TRUE(members.Read("cal.ini", [&](std::string_view piece) { content.append(piece); }));
    EXPECT_EQ(content, "[Current]\n");
}

TEST_F(RestoreBackupTest, NothingThereMeansNoArchive) {
    for (RestoreItem& item : plan_.items) {
        item.present = false;
    }
    // With no item present the result is NothingThere and nothing at all, not even a history log,
    // is written to the backup root.
    const RestoreBackup backup = BackUp("");
    EXPECT_EQ(backup.result, RestoreBackup::Result::NothingThere);
    EXPECT_TRUE(fs::is_empty(root_.At("data/ResetConfigs")));
}

TEST_F(RestoreBackupTest, AnUntrustedBackupRootFailsTheBackup) {
    // 0777 makes the backup root writable by group and others; the reason is reported on standard
    // error and the root stays empty.
    ASSERT_EQ(::chmod(root_.At("data/ResetConfigs").c_str(), 0777), 0);
    testing::internal::CaptureStderr();
    const RestoreBackup backup = BackUp("");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(backup.result, RestoreBackup::Result::Failed);
    EXPECT_NE(err.find("is writable by group or others"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(root_.At("data/ResetConfigs")));
}

TEST_F(RestoreBackupTest, AnIncompleteCopyFailsTheBackupAndLeavesNothing) {
    if (::geteuid() == 0) {
        // Root reads whatever the mode says; a path below a file makes the copy fail instead.
        plan_.items.push_back(Item(Kind::File, root_.At("live/cal.ini/below"), true));
    } else {
        // Mode 0 makes cal.ini unreadable for a non-root user, so its copy fails after the store
        // was already copied.
        ASSERT_EQ(::chmod(root_.At("live/cal.ini").c_str(), 0), 0);
    }
    const RestoreBackup backup = BackUp("");
    EXPECT_EQ(backup.result, RestoreBackup::Result::Failed);
    // The failure also reaches the note sink with this prefix.
    EXPECT_NE(notes_.find("Backup failed: "), std::string::npos) << notes_;
    // The history log alone: no archive, no run directory.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root_.At("data/ResetConfigs"))) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"ResetHistory.log"});
}

} // namespace
