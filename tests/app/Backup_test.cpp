/*
 * Tests Backup's run-directory creation, its error reporting, cleanup after a failed archive, and
 * pruning after a successful one. The fixture gives each test a mkdtemp root, whose
 * data/ResetConfigs directory is where archives, run directories and ResetHistory.log appear. It
 * saves PATH and restores it in TearDown. This lets a test place a shell-script "zip" ahead of the
 * real one to make archiving fail in controlled ways.
 */
#include "app/Backup.h"

#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/ZipArchive.h"
#include "qx/dsc/osdep/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace osdep = qx::dsc::osdep;
using qx::dsc::WString;

// Converts raw bytes to a WString and back, so paths round-trip byte for byte.
WString Wide(const std::string& bytes) {
    return osdep::FromNativeName(bytes.data(), bytes.size());
}

std::string Bytes(const WString& text) {
    const qx::dsc::NString native = osdep::ToNativeName(text);
    return std::string(native.Data(), native.Size());
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The run-directory name for `now`, as a reset names it.
std::string Stamp(osdep::AbsTime now) {
    // The test builds its expected names with the same format the reset uses for run directories,
    // so they match exactly.
    return Bytes(osdep::AbsTimeToString(now, L"%Y_%m_%d_%H%M%S", L"", 0, 1, false, nullptr, 0));
}

// The names in `directory`, sorted.
std::vector<std::string> Names(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A tool data directory under a temporary directory; a stand-in for zip can go first in PATH.
class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/backup_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        data_ = root_ / "data";
        backups_ = data_ / "ResetConfigs";
        // An unset PATH is saved as empty, and that empty value is what TearDown sets back.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(root_);
    }

    // Puts a "zip" running `body` first in PATH; the real zip is found after it.
    void StandInZip(const std::string& body) {
        fs::create_directories(root_ / "bin");
        const fs::path zip = root_ / "bin" / "zip";
        // The script resets PATH to the saved value, so an "exec zip" inside it reaches the real
        // zip and not the script itself.
        WriteText(zip, "#!/bin/sh\nPATH='" + oldPath_ + "'\n" + body + "\n");
        // owner_all makes the script executable; it replaces any other permission bits.
        fs::permissions(zip, fs::perms::owner_all);
        ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    }

    // A backup whose run directory holds two copied files; the older archives are in place.
    WString StartRun(Backup& backup) {
        // Each file holds "[name]\n" and is recorded as copied from /etc/qx; the run directory
        // ends in a separator, which is why the names are appended directly.
        const WString directory = backup.Directory();
        EXPECT_FALSE(directory.IsEmpty());
        for (const char* name : {"cal.ini", "drop.ini"}) {
            WriteText(Bytes(directory) + name, std::string("[") + name + "]\n");
            backup.RecordItem(ManifestRecord::Kind::File, Wide("/etc/qx/" + std::string(name)),
                              directory + Wide(name));
        }
        backup.RecordStoppedService(WString(L"qxzrssvr.service"));
        return directory;
    }

    // Writes archive `name` into the backup root with its modification time `seconds`.
    void OlderArchive(const std::string& name, std::time_t seconds) {
        const fs::path path = backups_ / name;
        WriteText(path, "PK");
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // The first callback yields the data directory; the second creates a directory with mode 0755.
    Backup::Place Place() {
        return {[this] { return Wide(data_.string()); },
                [](const WString& path) { osdep::CreateDirectories(path, 0755); }};
    }

    fs::path root_;
    fs::path data_;
    fs::path backups_;
    std::string oldPath_;
    Logger logger_;
};

TEST_F(BackupTest, ATakenNameMovesTheRunToTheNextFreeSecond) {
    // AbsTime counts seconds from 1904, so adding SecondsFrom1904To1970 turns Unix time 1700000000
    // into that count; at(1) is the stamp one second later.
    const osdep::AbsTime now{0, osdep::SecondsFrom1904To1970 + 1700000000};
    const auto at = [&](int offset) { return Stamp({0, now.seconds + offset}); };
    struct Case {
        const char* name;
        std::vector<std::string> directories;
        std::vector<std::string> archives;
        std::vector<std::string> links;
        int offset;
    };
    // Any occupant of the stamped name (a directory, an archive, or a dangling link in either
    // place) moves the run on by one second. With both the current and the next second taken, the
    // offset is 2.
    const Case cases[] = {
        {"nothing there", {}, {}, {}, 0},
        {"a run directory of this second", {at(0)}, {}, {}, 1},
        {"an archive of this second", {}, {at(0) + ".zip"}, {}, 1},
        {"a dangling link in the directory's place", {}, {}, {at(0)}, 1},
        {"a dangling link in the archive's place", {}, {}, {at(0) + ".zip"}, 1},
        {"two seconds taken", {at(0)}, {at(1) + ".zip"}, {}, 2},
    };
    // Under umask 022 a default mode would be 0755, so an expected 0700 shows the mode is set
    // explicitly.
    const mode_t oldUmask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = root_ / c.name;
        fs::create_directories(root);
        for (const std::string& name : c.directories) {
            fs::create_directory(root / name);
            WriteText(root / name / "theirs", "x");
        }
        for (const std::string& name : c.archives) {
            WriteText(root / name, "PK");
        }
        for (const std::string& name : c.links) {
            fs::create_symlink(root / "nowhere", root / name);
        }
        // Snapshot of the root before the call; the later comparison removes only the new
        // directory's name.
        const std::vector<std::string> before = Names(root);

        const WString made = Backup::CreateRunDirectory(Wide(root.string() + "/"), now);

        const fs::path expected = root / at(c.offset);
        EXPECT_EQ(Bytes(made), expected.string() + "/");
        EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all)
            << "0700 whatever the umask";
        EXPECT_EQ(Names(expected), std::vector<std::string>{kManifestMember})
            << "the manifest's name is reserved before anything is copied";
        std::vector<std::string> after = Names(root);
        after.erase(std::find(after.begin(), after.end(), at(c.offset)));
        EXPECT_EQ(after, before) << "nothing that was there is touched";
        for (const std::string& name : c.directories) {
            EXPECT_EQ(Names(root / name), std::vector<std::string>{"theirs"});
        }
    }
    ::umask(oldUmask);
}

// The root does not exist, so mkdir fails with ENOENT. The exception must carry the call, the full
// stamped path, and the combined "call path: message" text.
TEST_F(BackupTest, ARunDirectoryThatCannotBeMadeNamesTheCallAndThePath) {
    const osdep::AbsTime now{0, osdep::SecondsFrom1904To1970 + 1700000000};
    const fs::path missing = root_ / "missing";
    try {
        (void)Backup::CreateRunDirectory(Wide(missing.string() + "/"), now);
        FAIL() << "no directory can be made in a missing root";
    } catch (const osdep::PosixError& error) {
        EXPECT_EQ(error.osError(), ENOENT);
        EXPECT_STREQ(error.what(), "No such file or directory");
        const std::string path = (missing / Stamp(now)).string();
        EXPECT_STREQ(error.call(), "mkdir");
        EXPECT_EQ(std::string(error.path().Data()), path);
        EXPECT_EQ(std::string(error.Described().Data()),
                  "mkdir " + path + ": No such file or directory");
    }
}

TEST_F(BackupTest, AFailedArchiveKeepsNothingOfTheRunAndEveryOlderArchive) {
    struct Case {
        const char* name;
        const char* zip;
    };
    const Case cases[] = {
        {"zip fails after writing part of the archive", "printf PK > \"$2\"; exit 12"},
        {"zip exits 0 but leaves an entry out", "exec zip \"$@\" -x drop.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a data directory, so runs from earlier cases cannot affect it.
        fs::remove_all(data_);
        StandInZip(c.zip);
        Logger logger;
        Backup backup(logger, Place());
        const WString directory = StartRun(backup);
        // The archive sits beside the run directory, named after it with ".zip" appended.
        const std::string archive = Bytes(osdep::GetParentPath(directory)) + ".zip";
        OlderArchive("2020_01_01_000000.zip", 1000);
        const std::vector<std::string> before = Names(backups_);

        // stderr is captured so the failure message shown to the user can be checked below.
        testing::internal::CaptureStderr();
        EXPECT_EQ(backup.Create(), StatusFailure);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(backup.Record().kind, BackupRecord::Kind::Failed);
        // symlink_status also catches a leftover entry that is a link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(archive))) << "the partial archive is removed";
        EXPECT_FALSE(fs::exists(Bytes(directory))) << "the unarchived copy is removed";
        // Only the run directory may disappear; the older archive and everything else stay.
        std::vector<std::string> expected = before;
        expected.erase(
            std::find(expected.begin(), expected.end(),
                      fs::path(Bytes(osdep::GetParentPath(directory))).filename().string()));
        EXPECT_EQ(Names(backups_), expected);
        EXPECT_NE(err.find("nothing is scheduled for removal"), std::string::npos) << err;
        const std::string log = ReadText(backups_ / "ResetHistory.log");
        EXPECT_NE(log.find("Backup failed: nothing is scheduled for deletion"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("Backup archive created"), std::string::npos) << log;
    }
}

TEST_F(BackupTest, PruningKeepsThisRunsArchiveAndTheKeptOnesWhateverTheirTimes) {
    Backup backup(logger_, Place());
    const WString directory = StartRun(backup);
    // Every older archive looks newer than this run's: only the rule keeps this run's.
    const std::time_t future = std::time(nullptr) + 100000;
    for (int i = 0; i < 7; ++i) {
        OlderArchive("2020_01_0" + std::to_string(i + 1) + "_000000.zip", future + i);
    }
    // 2020_01_01 is the oldest of the seven but is marked to keep.
    backup.Keep(Wide((backups_ / "2020_01_01_000000.zip").string()));
    const std::string run = fs::path(Bytes(osdep::GetParentPath(directory))).filename().string();

    ASSERT_EQ(backup.Create(), 0);

    EXPECT_EQ(backup.Record().kind, BackupRecord::Kind::Archive);
    const std::string archive = (backups_ / (run + ".zip")).string();
    EXPECT_EQ(Bytes(backup.Record().path), archive);
    EXPECT_EQ(backup.Record().size, fs::file_size(archive));
    // Five archives remain: this run's, the kept 01, and the three newest, 07, 06 and 05; 02, 03
    // and 04 are pruned.
    std::vector<std::string> expected{"2020_01_01_000000.zip", "2020_01_05_000000.zip",
                                      "2020_01_06_000000.zip", "2020_01_07_000000.zip",
                                      "ResetHistory.log",      run + ".zip"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(backups_), expected) << "the run directory is gone, five archives stay";
    osdep::ArchiveMembers members(backup.Record().path);
    std::string content;
    // Reading drop.ini back from the archive shows the copied file made it into the zip with its
    // content.
    ASSERT_TRUE(members.Read("drop.ini", [&](std::string_view piece) { content.append(piece); }));
    EXPECT_EQ(content, "[drop.ini]\n");
    EXPECT_NE(ReadText(backups_ / "ResetHistory.log").find("Backup archive created: " + archive),
              std::string::npos);
}

} // namespace
