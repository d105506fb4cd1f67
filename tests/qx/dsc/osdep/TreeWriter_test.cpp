/*
 * Tests the descriptor-relative helpers used by TreeWriter: creating files, directories and links,
 * setting metadata, renaming without replacing, removing entries and opening deep paths. The
 * fixture opens its temporary directory once as root_, and every call works relative to that
 * descriptor. The full path is passed in only for messages. Failures arrive as PathFailure, which
 * carries the call name, the OS error and that full path.
 */
#include "qx/dsc/osdep/TreeWriter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

class TreeWriterTest : public test::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        // With O_DIRECTORY, the open fails unless the path names a directory.
        root_ = UniqueDescriptor(::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_.IsOpen());
    }
    void TearDown() override {
        // The descriptor is released before the base TearDown removes the directory it refers to.
        root_.Reset();
        TemporaryDirectoryTest::TearDown();
    }
    int root() const { return root_.Get(); }

    static struct stat StatusOf(const std::string& path) {
        struct stat info {};
        // EXPECT is used rather than ASSERT because this function returns a value. A failed lstat
        // still returns zeroed info.
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    }

private:
    UniqueDescriptor root_;
};

TEST_F(TreeWriterTest, AFileAndALinkGetTheirModeAndModificationTime) {
    EntryMetadata metadata;
    metadata.uid = ::geteuid();
    metadata.gid = ::getegid();
    // The value carries the regular-file type bits along with the permission bits, but only the
    // low 07777 bits are checked.
    metadata.mode = 0100640;
    metadata.modification = timespec{1000000000, 123456789};
    UniqueDescriptor file = CreateFileAt(root(), "file", At("file"));
    WriteAll(file.Get(), "content", At("file"));
    SetMetadata(file.Get(), metadata, At("file"));
    // After this call `file` is left closed, as the next line checks.
    CloseFile(file, At("file"));
    EXPECT_FALSE(file.IsOpen());
    MakeLinkAt(root(), "link", "file", At("link"));
    // The link's metadata is set by name through the directory, because the link itself is never
    // opened.
    SetLinkMetadata(root(), "link", metadata, At("link"));

    EXPECT_EQ(ReadFile(At("file")), "content");
    const struct stat fileInfo = StatusOf(At("file"));
    EXPECT_EQ(fileInfo.st_mode & 07777, 0640u);
    EXPECT_EQ(fileInfo.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(fileInfo.st_mtim.tv_nsec, 123456789);
    // No access time was given at first, so the file's access time must differ from the
    // modification time just set.
    EXPECT_NE(fileInfo.st_atim.tv_sec, 1000000000) << "no access time given: it stays";
    const struct stat linkInfo = StatusOf(At("link"));
    EXPECT_TRUE(S_ISLNK(linkInfo.st_mode));
    EXPECT_EQ(linkInfo.st_mtim.tv_sec, 1000000000);

    metadata.access = timespec{2000000000, 0};
    UniqueDescriptor again(::open(At("file").c_str(), O_RDONLY | O_CLOEXEC));
    // With an access time now given, the call is expected to return false, and the access time is
    // applied through the open descriptor.
    EXPECT_FALSE(ApplyMetadata(again.Get(), metadata));
    EXPECT_EQ(StatusOf(At("file")).st_atim.tv_sec, 2000000000);
}

TEST_F(TreeWriterTest, NothingIsCreatedOverAnEntryOrThroughALink) {
    WriteFile(At("taken"), "old");
    ASSERT_EQ(::mkdir(At("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(At("elsewhere").c_str(), At("link").c_str()), 0);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* call_name;
        int error;
    };
    // Every case must throw PathFailure. "file over a link" shows that creation refuses a name
    // held by a link instead of creating the file at the link's target. Opening a link or a
    // regular file as a directory gives ENOTDIR.
    const Case cases[] = {
        {"file over a file", [&] { CreateFileAt(root(), "taken", At("taken")); }, "openat", EEXIST},
        {"file over a link", [&] { CreateFileAt(root(), "link", At("link")); }, "openat", EEXIST},
        {"directory over a file", [&] { MakeDirectoryAt(root(), "taken", At("taken")); }, "mkdirat",
         EEXIST},
        {"link over a file", [&] { MakeLinkAt(root(), "taken", "x", At("taken")); }, "symlinkat",
         EEXIST},
        {"open a link", [&] { OpenDirectoryAt(root(), "link", At("link")); }, "openat", ENOTDIR},
        {"open a file", [&] { OpenDirectoryAt(root(), "taken", At("taken")); }, "openat", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const PathFailure& failure) {
            EXPECT_STREQ(failure.call(), c.call_name);
            EXPECT_EQ(failure.osError(), c.error);
            // The reported path is the full path, starting with the fixture directory, not the
            // bare name.
            EXPECT_EQ(failure.path().rfind(path(), 0), 0u);
            const std::string what = failure.what();
            // The message begins with the call name, a space, the path and ": ".
            EXPECT_EQ(what.rfind(std::string(c.call_name) + " " + failure.path() + ": ", 0), 0u)
                << what;
        }
    }
    EXPECT_EQ(ReadFile(At("taken")), "old");
    // Nothing was created at the link's target.
    EXPECT_FALSE(Exists(At("elsewhere/taken")));
}

TEST_F(TreeWriterTest, RenameNeverReplacesAndRemoveTakesWhateverStands) {
    WriteFile(At("a"), "a");
    WriteFile(At("b"), "b");
    errno = 0;
    // A taken name is reported as -1 with errno set to EEXIST, without an exception, and "b" keeps
    // its content.
    EXPECT_EQ(RenameNoReplace(root(), "a", "b"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(At("b")), "b");
    EXPECT_EQ(RenameNoReplace(root(), "a", "c"), 0);
    EXPECT_FALSE(EntryExistsAt(root(), "a"));
    EXPECT_TRUE(EntryExistsAt(root(), "c"));

    ASSERT_EQ(::mkdir(At("tree").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(At("tree/sub").c_str(), 0700), 0);
    WriteFile(At("tree/sub/f"), "f");
    ASSERT_EQ(::mkdir(At("kept").c_str(), 0700), 0);
    WriteFile(At("kept/g"), "g");
    ASSERT_EQ(::symlink(At("kept").c_str(), At("tree/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink(At("kept").c_str(), At("toplink").c_str()), 0);
    // "missing" passes too, so removing an absent name is not an error. "tree" goes with its
    // contents, and each link is removed as a link.
    for (const char* name : {"c", "tree", "toplink", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(RemoveEntryAt(root(), path(), name));
        EXPECT_FALSE(EntryExistsAt(root(), name));
    }
    EXPECT_EQ(ReadFile(At("kept/g")), "g") << "links are removed, never followed";
}

TEST_F(TreeWriterTest, DeepTreesAreReachedWithABoundedNumberOfOpenDirectories) {
    // Deeper than the directories kept open, so the writer has to reopen from above.
    std::string relative;
    std::string nested = path();
    // The loop builds 45 nested levels, recording both the path relative to the root and the
    // absolute path.
    for (int depth = 0; depth < 45; ++depth) {
        relative += (relative.empty() ? "" : "/") + std::string("d") + std::to_string(depth);
        nested += "/d" + std::to_string(depth);
        ASSERT_EQ(::mkdir(nested.c_str(), 0700), 0);
    }
    // TreeWriter is given its own descriptor for the directory, plus the path used in messages.
    TreeWriter tree(OpenDirectoryAt(root(), ".", path()), path());
    const int deepest = tree.Open(relative);
    UniqueDescriptor file = CreateFileAt(deepest, "leaf", nested + "/leaf");
    CloseFile(file, nested + "/leaf");
    EXPECT_TRUE(Exists(nested + "/leaf"));
    // Back up to a shallow directory, and down a sibling branch.
    ASSERT_EQ(::mkdir(At("d0/d1/other").c_str(), 0700), 0);
    UniqueDescriptor sibling = CreateFileAt(tree.Open("d0/d1/other"), "x", At("d0/d1/other/x"));
    EXPECT_TRUE(Exists(At("d0/d1/other/x")));
    // Two calls for the empty path return the same descriptor.
    EXPECT_EQ(tree.Open(""), tree.Open("")) << "the root stays open";

    ASSERT_EQ(::symlink(At("d0").c_str(), At("d0/d1/hop").c_str()), 0);
    try {
        tree.Open("d0/d1/hop/d1");
        ADD_FAILURE() << "a link was followed";
    } catch (const PathFailure& failure) {
        // The failure names the path only up to the link component it refused.
        EXPECT_EQ(failure.path(), path() + "/d0/d1/hop");
        EXPECT_EQ(failure.osError(), ENOTDIR) << "O_DIRECTORY | O_NOFOLLOW refuses a link";
    }
}

// RandomName returns the prefix followed by sixteen lowercase hexadecimal digits, and two calls
// give different names.
TEST(RandomNameTest, APrefixAndSixteenHexadecimalDigitsThatDiffer) {
    const std::string first = RandomName(".stage-");
    const std::string second = RandomName(".stage-");
    for (const std::string& name : {first, second}) {
        SCOPED_TRACE(name);
        // 7 is the length of ".stage-".
        ASSERT_EQ(name.size(), 7u + 16u);
        EXPECT_EQ(name.rfind(".stage-", 0), 0u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    }
    EXPECT_NE(first, second);
}

} // namespace
} // namespace qx::dsc::osdep
