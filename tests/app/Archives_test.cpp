/*
 * Tests how archives are listed, ordered, pruned and chosen as "latest". Each filesystem test gets
 * its own mkdtemp directory from TemporaryBackupRoot. Files are planted there with chosen
 * modification times set by utimensat, and the resulting name order is checked against the
 * expected one. Retention is tested on in-memory lists, where list order stands for time.
 */
#include "app/Archives.h"

#include "app/restore/ArchiveChoice.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A unique directory under the system temp directory, removed with everything in it when the
// object is destroyed; removal errors are ignored.
class TemporaryBackupRoot {
public:
    TemporaryBackupRoot() {
        // mkdtemp replaces the XXXXXX in place, so the pattern string itself becomes the created
        // path.
        std::string pattern = (fs::temp_directory_path() / "archives-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TemporaryBackupRoot() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string At(const std::string& name) const { return path_ + "/" + name; }
    qx::dsc::NString Native() const { return qx::dsc::NString(path_.c_str()); }
    const std::string& Path() const { return path_; }

    // A file `name` modified at `seconds` + `nanoseconds`.
    void Put(const std::string& name, std::int64_t seconds, long nanoseconds = 0) const {
        // Every planted file holds the two bytes "PK", which is why archive sizes are expected to
        // be 2.
        std::ofstream(At(name), std::ios::binary) << "PK";
        // Both the access time and the modification time are set to the same instant.
        const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, At(name).c_str(), times, 0), 0) << name;
    }

private:
    std::string path_;
};

std::vector<std::string> Names(const std::vector<Archive>& archives) {
    std::vector<std::string> names;
    for (const Archive& archive : archives) {
        names.push_back(archive.name);
    }
    return names;
}

// Equal whole seconds are equal times: the nanoseconds never decide, the greater name does.
TEST(Archives, NewestFirstByWholeSecondsThenGreaterName) {
    // Expected order: 3000 comes first; then the three files at 2000 by descending name (c, b, a)
    // despite a's larger nanoseconds; then 1000, even though its name reads as a later date.
    TemporaryBackupRoot root;
    root.Put("a.zip", 2000, 900000000);
    root.Put("b.zip", 2000, 100000000);
    root.Put("2026_01_01_000000.zip", 3000);
    root.Put("2099_01_01_000000.zip", 1000);
    root.Put("c.zip", 2000);
    const std::vector<std::string> expected{"2026_01_01_000000.zip", "c.zip", "b.zip", "a.zip",
                                            "2099_01_01_000000.zip"};
    EXPECT_EQ(Names(ArchivesOf(root.Native())), expected);
}

TEST(Archives, OnlyVisibleRegularZipFilesAreArchives) {
    TemporaryBackupRoot root;
    // Only kept.zip qualifies: the dot file, the non-.zip names, the directory and the symlink are
    // all excluded.
    root.Put("kept.zip", 1000);
    root.Put(".hidden.zip", 2000);
    root.Put("notes.txt", 2000);
    root.Put("zip", 2000);
    ASSERT_EQ(::mkdir(root.At("folder.zip").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("kept.zip", root.At("link.zip").c_str()), 0);
    const std::vector<Archive> archives = ArchivesOf(root.Native());
    ASSERT_EQ(Names(archives), std::vector<std::string>{"kept.zip"});
    EXPECT_EQ(archives[0].mtimeSeconds, 1000);
    EXPECT_EQ(archives[0].size, 2u);
}

TEST(Archives, AMissingRootThrowsENOENT) {
    TemporaryBackupRoot root;
    try {
        (void)ArchivesOf(qx::dsc::NString(root.At("missing").c_str()));
        ADD_FAILURE() << "no exception";
    } catch (const qx::dsc::osdep::OSException& error) {
        EXPECT_EQ(error.osError(), ENOENT);
    }
}

TEST(Archives, RetentionKeepsTheNewArchiveAndTheNewestOthers) {
    // Assigns times 100, 99, 98, and so on, so each list is already newest first.
    const auto listed = [](std::vector<std::string> names) {
        std::vector<Archive> archives;
        std::int64_t time = 100;
        for (std::string& name : names) {
            archives.push_back({std::move(name), time--, 0});
        }
        return archives;
    };
    using Names = std::vector<std::string>;
    // Taken together, the cases show five places: the new archive and each listed kept archive
    // take one, and the newest remaining others fill the rest. For example, with k kept and n
    // reserved, only a, b and c fit, so d and e are pruned.
    const struct {
        const char* what;
        Names newestFirst;
        const char* newArchive;
        Names kept;
        Names pruned;
    } cases[] = {
        {"five with the new one: none goes", {"n", "a", "b", "c", "d"}, "n", {}, {}},
        {"seven: the two oldest go", {"n", "a", "b", "c", "d", "e", "f"}, "n", {}, {"e", "f"}},
        {"the new one not yet there takes a place", {"a", "b", "c", "d", "e"}, "n", {}, {"e"}},
        {"an older new one stays all the same", {"a", "b", "c", "d", "e", "n"}, "n", {}, {"e"}},
        {"a kept one stays and takes a place",
         {"a", "b", "c", "d", "e", "k"},
         "n",
         {"k"},
         {"d", "e"}},
        {"a kept name not listed takes none", {"a", "b", "c", "d", "e"}, "n", {"x"}, {"e"}},
        {"no new archive", {"a", "b", "c", "d", "e", "f"}, "", {}, {"f"}},
        {"nothing listed", {}, "n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(::Names(ArchivesPruned(listed(c.newestFirst), c.newArchive, c.kept)), c.pruned);
    }
}

// "latest" for a restore is the archive retention ranks first, even against a name's time stamp.
TEST(Archives, LatestIsTheArchiveRetentionKeepsFirst) {
    // b.zip and a.zip share second 4000, so the greater name b ranks first whatever the
    // nanoseconds; the dated name at 1000 ranks last.
    TemporaryBackupRoot root;
    root.Put("2026_05_01_000000.zip", 1000);
    root.Put("b.zip", 4000, 1);
    root.Put("a.zip", 4000, 999999999);
    const std::vector<Archive> archives = ArchivesOf(root.Native());
    ASSERT_FALSE(archives.empty());
    EXPECT_EQ(archives.front().name, "b.zip");
    // FindArchive takes the root as a wide name and must return the full path of the first-ranked
    // archive.
    const std::optional<qx::dsc::WString> latest = FindArchive(
        "latest", qx::dsc::osdep::FromNativeName(root.Path().data(), root.Path().size()));
    ASSERT_TRUE(latest.has_value());
    const qx::dsc::NString native = qx::dsc::osdep::ToNativeName(*latest);
    EXPECT_EQ(std::string(native.Data(), native.Size()), root.At("b.zip"));
}

} // namespace
