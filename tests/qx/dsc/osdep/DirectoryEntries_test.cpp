/*
 * Tests ListDirectoryEntries, which lists one directory into DirectoryEntry values with a name,
 * kind, size and modification time taken from each entry itself, not from what a link points to.
 * The helper sorts the result by name, so the tests do not depend on the listing order. Failures
 * come out as OSException, which the tests downcast to PosixError to check the failing call and
 * path.
 */
#include "qx/dsc/osdep/DirectoryEntries.h"

#include "TestSupport.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {
namespace {

class DirectoryEntriesTest : public test::TemporaryDirectoryTest {
protected:
    // Sorting by name in byte order puts the entries as fifo, file, link, sub, so expected tables
    // can be compared index by index.
    std::vector<DirectoryEntry> Sorted(const std::string& relative) const {
        std::vector<DirectoryEntry> entries = ListDirectoryEntries(NString(At(relative).c_str()));
        std::sort(entries.begin(), entries.end(),
                  [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
        return entries;
    }
};

TEST_F(DirectoryEntriesTest, DescribesEachEntryWithoutFollowingLinks) {
    ASSERT_EQ(::mkdir(At("d").c_str(), 0755), 0);
    WriteFile(At("d/file"), "12345");
    ASSERT_EQ(::mkdir(At("d/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", At("d/link").c_str()), 0);
    ASSERT_EQ(::mkfifo(At("d/fifo").c_str(), 0600), 0);
    // UTIME_OMIT leaves the access time alone, and the modification time is set to a known second
    // and nanosecond so both parts can be checked.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At("d/file").c_str(), times, 0), 0);

    const std::vector<DirectoryEntry> entries = Sorted("d");
    struct Expected {
        const char* name;
        DirectoryEntry::Kind kind;
    };
    const Expected expected[] = {{"fifo", DirectoryEntry::Kind::Other},
                                 {"file", DirectoryEntry::Kind::RegularFile},
                                 {"link", DirectoryEntry::Kind::SymbolicLink},
                                 {"sub", DirectoryEntry::Kind::Directory}};
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].kind, expected[i].kind);
    }
    // After sorting, index 1 is "file", holding the 5 bytes "12345".
    EXPECT_EQ(entries[1].size, 5u);
    EXPECT_EQ(entries[1].mtimeSeconds, 1700000000);
    EXPECT_EQ(entries[1].mtimeNanoseconds, 123456789u);
    // The link's own size (its target's length), not the file's.
    EXPECT_EQ(entries[2].size, 4u);
}

TEST_F(DirectoryEntriesTest, AnEmptyDirectoryHasNoEntries) {
    ASSERT_EQ(::mkdir(At("empty").c_str(), 0755), 0);
    EXPECT_TRUE(Sorted("empty").empty());
}

// Each case expects its own errno: a missing path gives ENOENT, and both a regular file and a link
// to a directory give ENOTDIR. The error names the open call and the full path given.
TEST_F(DirectoryEntriesTest, ADirectoryThatCannotBeListedThrowsItsErrno) {
    WriteFile(At("plain"), "x");
    ASSERT_EQ(::mkdir(At("real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real", At("link").c_str()), 0);
    // A link to a directory is not followed: to the listing it is no directory.
    struct Case {
        const char* name;
        int error;
    };
    for (const Case& c : {Case{"missing", ENOENT}, Case{"plain", ENOTDIR}, Case{"link", ENOTDIR}}) {
        SCOPED_TRACE(c.name);
        try {
            (void)ListDirectoryEntries(NString(At(c.name).c_str()));
            ADD_FAILURE() << "no exception";
        } catch (const OSException& error) {
            EXPECT_EQ(error.osError(), c.error);
            const auto* posix = dynamic_cast<const PosixError*>(&error);
            ASSERT_NE(posix, nullptr);
            EXPECT_STREQ(posix->call(), "open");
            EXPECT_EQ(std::string(posix->path().Data()), At(c.name));
        }
    }
}

} // namespace
} // namespace qx::dsc::osdep
