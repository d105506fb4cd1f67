/*
 * Checks ReadRegularFile against one directory that holds a ten-byte file, a relative symbolic
 * link to it, a FIFO, a subdirectory and two names that do not exist. Each table row gives a name,
 * a byte limit and a FilePortion, together with the outcome, text, truncation flag and problem
 * text it expects. The entry info is checked only for rows whose outcome is Read. Together the
 * rows show two things. A whole read refuses a file larger than the limit, while a tail read keeps
 * the last bytes and marks them truncated. Links, FIFOs and directories are reported and not read.
 */
#include "qx/dsc/osdep/RegularFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

class RegularFileTest : public test::TemporaryDirectoryTest {};

TEST_F(RegularFileTest, OnlyARegularFileIsReadAndNoLinkIsFollowed) {
    WriteFile(At("file"), "0123456789");
    // The link target is relative, so it resolves inside the fixture directory. The "link" row
    // still expects the link to be refused, not read through.
    ASSERT_EQ(::symlink("file", At("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(At("dir").c_str(), 0700), 0);
    using Outcome = RegularFileRead::Outcome;
    struct Case {
        const char* name;
        std::uint64_t limit;
        FilePortion portion;
        Outcome outcome;
        const char* text;
        bool truncated;
        const char* problem;
    };
    // With a ten-byte file, limit 10 reads the whole file and limit 9 is refused, so the limit is
    // inclusive. A Tail read with limit 4 yields "6789", the last four bytes. Limit 0 yields empty
    // text but still counts as truncated. "file/below" uses a regular file as a directory
    // component and is expected to be Absent.
    const Case cases[] = {
        {"file", 100, FilePortion::Whole, Outcome::Read, "0123456789", false, ""},
        {"file", 10, FilePortion::Whole, Outcome::Read, "0123456789", false, ""},
        {"file", 9, FilePortion::Whole, Outcome::Unreadable, "", false, "is larger than 9 bytes"},
        {"file", 4, FilePortion::Tail, Outcome::Read, "6789", true, ""},
        {"file", 0, FilePortion::Tail, Outcome::Read, "", true, ""},
        {"link", 100, FilePortion::Whole, Outcome::Unreadable, "", false, "is a symbolic link"},
        {"fifo", 100, FilePortion::Whole, Outcome::Unreadable, "", false, "is not a regular file"},
        {"dir", 100, FilePortion::Whole, Outcome::Unreadable, "", false, "is not a regular file"},
        {"missing", 100, FilePortion::Whole, Outcome::Absent, "", false, ""},
        {"file/below", 100, FilePortion::Whole, Outcome::Absent, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        const RegularFileRead read =
            ReadRegularFile(NString(At(c.name).c_str()), c.limit, c.portion);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.truncated, c.truncated);
        // The problem is compared as a C string, so an empty expected string means the row expects
        // no reason at all.
        EXPECT_STREQ(read.problem.Data(), c.problem);
        if (read.outcome == Outcome::Read) {
            EXPECT_EQ(read.info.kind, EntryKind::RegularFile);
            // The size is the file's full ten bytes, even on the Tail rows that returned fewer
            // bytes.
            EXPECT_EQ(read.info.size, 10u);
            EXPECT_EQ(read.info.uid, ::geteuid());
        }
    }
}

} // namespace
} // namespace qx::dsc::osdep
