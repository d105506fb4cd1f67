#include "app/restore/ArchiveChoice.h"

#include "tests/app/restore/RestoreFixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace restore_test;

std::optional<std::string> Found(const std::string& argument, const std::string& root) {
    const std::optional<qx::dsc::WString> found = FindArchive(argument, Wide(root));
    if (!found) {
        return std::nullopt;
    }
    const qx::dsc::NString native = qx::dsc::osdep::ToNativeName(*found);
    return std::string(native.Data(), native.Size());
}

void PutArchive(const std::string& path, std::int64_t mtime) {
    WriteBytes(path, "PK");
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Changes the current directory for one test.
class InDirectory {
public:
    explicit InDirectory(const std::string& directory) : old_(fs::current_path()) {
        fs::current_path(directory);
    }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(ArchiveChoice, NamesPathsAndLatest) {
    TemporaryRoot root;
    const std::string backups = root.At("ResetConfigs");
    ASSERT_EQ(::mkdir(backups.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.At("elsewhere").c_str(), 0755), 0);
    // The newest by its name, though the oldest by its time.
    PutArchive(backups + "/2026_03_01_120000.zip", 1000);
    PutArchive(backups + "/2026_02_01_120000.zip", 3000);
    // No time stamp in the name, but the newest time: the latest, as retention sees it.
    PutArchive(backups + "/copied.zip", 5000);
    PutArchive(root.At("elsewhere/mine.zip"), 1000);
    ASSERT_EQ(::symlink("2026_03_01_120000.zip", (backups + "/link.zip").c_str()), 0);
    const InDirectory in(root.At("elsewhere"));
    const struct {
        const char* argument;
        std::optional<std::string> found;
    } cases[] = {
        {"latest", backups + "/copied.zip"},
        {"2026_02_01_120000.zip", backups + "/2026_02_01_120000.zip"},
        {"2026_02_01_120000", backups + "/2026_02_01_120000.zip"},
        {"copied", backups + "/copied.zip"},
        // A bare name is looked for in the backup root only, never in the current directory.
        {"mine.zip", std::nullopt},
        {"./mine.zip", root.At("elsewhere/./mine.zip")},
        {"../ResetConfigs/copied.zip", root.At("elsewhere/../ResetConfigs/copied.zip")},
        {"", std::nullopt},
        {"missing", std::nullopt},
        {"mine", std::nullopt},
        // A link is not taken for the archive it points to.
        {"link.zip", std::nullopt},
        {"ResetConfigs", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(Found(c.argument, backups), c.found);
    }
    const std::string absolute = root.At("elsewhere/mine.zip");
    EXPECT_EQ(Found(absolute, backups), absolute);
}

TEST(ArchiveChoice, LatestAmongEqualNamesGoesByTimeAndNeedsAnArchive) {
    TemporaryRoot root;
    EXPECT_EQ(Found("latest", root.Path()), std::nullopt);
    PutArchive(root.At("a.zip"), 2000);
    PutArchive(root.At("b.zip"), 1000);
    ASSERT_EQ(::mkdir(root.At("2030_01_01_000000.zip").c_str(), 0755), 0);
    EXPECT_EQ(Found("latest", root.Path()), root.At("a.zip"));
}

} // namespace
