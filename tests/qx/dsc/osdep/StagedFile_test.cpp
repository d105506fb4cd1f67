/*
 * Checks StagedFile, which writes new content under a second name beside a target path and moves
 * it into place on Commit. The tests count directory entries to see that staged name appear and
 * then vanish. They also check that the final mode ignores the umask and that a link at the target
 * is replaced, not written through. Finally they check that failures and an object destroyed
 * without Commit leave no entry behind.
 */
#include "qx/dsc/osdep/StagedFile.h"

#include "qx/dsc/osdep/PosixError.h"
#include "tests/qx/dsc/osdep/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

class StagedFileTest : public test::TemporaryDirectoryTest {
protected:
    // The names in the directory, the staged ones included.
    std::size_t EntryCount() const {
        std::size_t count = 0;
        // directory_iterator skips "." and "..", so the count is the number of real names.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path())) {
            ++count;
        }
        return count;
    }
};

TEST_F(StagedFileTest, TheNameShowsTheOldOrTheWholeNewContent) {
    WriteFile(At("unit"), "old");
    {
        // A 0077 umask would clear the group and other bits of 0644, yet the file is expected to
        // end with exactly 0644.
        test::ScopedUmask umask(0077);
        StagedFile staged(WideAt("unit"), NString("new content"), 0644);
        EXPECT_EQ(ReadFile(At("unit")), "old") << "nothing shows before the commit";
        // The two entries are the old "unit" and the staged file holding the new content.
        EXPECT_EQ(EntryCount(), 2u);
        staged.Commit();
    }
    EXPECT_EQ(ReadFile(At("unit")), "new content");
    EXPECT_EQ(EntryCount(), 1u) << "no staged file stays";
    struct stat info {};
    ASSERT_EQ(::lstat(At("unit").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "exactly the mode asked for, whatever the umask";
}

TEST_F(StagedFileTest, AFileNeverCommittedLeavesNothing) {
    { StagedFile staged(WideAt("script"), NString("#!/bin/bash\n"), 0700); }
    EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(StagedFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
    WriteFile(At("target"), "precious");
    ASSERT_EQ(::symlink(At("target").c_str(), At("script").c_str()), 0);
    StagedFile staged(WideAt("script"), NString("new"), 0700);
    staged.Commit();
    EXPECT_EQ(ReadFile(At("target")), "precious");
    struct stat info {};
    ASSERT_EQ(::lstat(At("script").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(ReadFile(At("script")), "new");
}

TEST_F(StagedFileTest, FailuresLeaveNothingBehind) {
    // The parent directory does not exist, so the constructor itself throws.
    EXPECT_THROW(StagedFile(WideAt("missing/unit"), NString("x"), 0644), PosixError);
    ASSERT_EQ(::mkdir(At("directory").c_str(), 0755), 0);
    {
        StagedFile staged(WideAt("directory"), NString("x"), 0644);
        EXPECT_THROW(staged.Commit(), PosixError) << "a file cannot replace a directory";
    }
    // Only "directory" remains. Neither failure left a staged name behind.
    EXPECT_EQ(EntryCount(), 1u);
    // A relative path is refused with InvalidArgument, not with a PosixError.
    EXPECT_THROW(StagedFile(WString(L"relative"), NString("x"), 0644),
                 ::qx::dsc::exception::InvalidArgument);
}

} // namespace
} // namespace qx::dsc::osdep
