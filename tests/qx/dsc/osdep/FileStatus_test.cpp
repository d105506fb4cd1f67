/*
 * Checks the file status and file creation wrappers against a temporary directory. SetUp fills it
 * with a five-byte file of mode 0640, a directory, a link to the file, a dangling link and a FIFO.
 * The tests compare kind, size, inode and mode as reported, along with the errno values returned
 * on failure, link reading and path resolution. They also check that creating or rewriting never
 * reuses an existing entry and never goes through a link.
 */
#include "qx/dsc/osdep/FileStatus.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

class FileStatusTest : public test::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        WriteFile(At("file"), "12345");
        // chmod after writing sets the exact bits whatever the umask, which the mode check at the
        // end of the first test relies on.
        ASSERT_EQ(::chmod(At("file").c_str(), 0640), 0);
        ASSERT_EQ(::mkdir(At("dir").c_str(), 0750), 0);
        // Both link targets are relative, so their lengths, 4 and 7, are the sizes reported for
        // the links themselves.
        ASSERT_EQ(::symlink("file", At("link").c_str()), 0);
        ASSERT_EQ(::symlink("missing", At("dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
    }
};

TEST_F(FileStatusTest, StatusSaysWhatStandsAndFollowsALinkOnlyWhenAsked) {
    struct Case {
        const char* name;
        LinkRule links;
        int error;
        EntryKind kind;
        std::uint64_t size;
    };
    // Each case names an entry, whether links are followed, the expected error, and for successes
    // the kind and size; "file/below" fails with ENOTDIR because a regular file stands where a
    // directory is needed.
    const Case cases[] = {
        {"file", LinkRule::NoFollow, 0, EntryKind::RegularFile, 5},
        {"dir", LinkRule::NoFollow, 0, EntryKind::Directory, 0},
        {"link", LinkRule::NoFollow, 0, EntryKind::SymbolicLink, 4},
        {"link", LinkRule::Follow, 0, EntryKind::RegularFile, 5},
        {"dangling", LinkRule::NoFollow, 0, EntryKind::SymbolicLink, 7},
        {"dangling", LinkRule::Follow, ENOENT, EntryKind::Other, 0},
        {"fifo", LinkRule::NoFollow, 0, EntryKind::Other, 0},
        {"missing", LinkRule::NoFollow, ENOENT, EntryKind::Other, 0},
        {"file/below", LinkRule::NoFollow, ENOTDIR, EntryKind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == LinkRule::Follow ? " followed" : ""));
        EntryStatus status;
        // errno is cleared first so the next check sees what StatusOf left: the error on failure,
        // still 0 on success.
        errno = 0;
        EXPECT_EQ(StatusOf(At(c.name), c.links, status), c.error);
        EXPECT_EQ(errno, c.error) << "errno is left as the call set it";
        const std::string name(c.name);
        // The dangling link counts as existing, so EntryExists must look at the link itself rather
        // than at its target.
        EXPECT_EQ(EntryExists(At(c.name)), name != "missing" && name != "file/below");
        if (c.error != 0) {
            continue;
        }
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(KindOfMode(status.mode), c.kind);
        // Directory sizes depend on the filesystem, so they are not compared.
        if (c.kind != EntryKind::Directory) {
            EXPECT_EQ(status.size, c.size);
        }
        EntryStatus at;
        // StatusAt is compared only with the not-followed cases, since for a link it must give the
        // link's own inode.
        if (c.links == LinkRule::NoFollow) {
            ASSERT_EQ(StatusAt(AT_FDCWD, At(c.name), at), 0);
            EXPECT_EQ(at.inode, status.inode);
            EXPECT_EQ(at.kind, status.kind);
        }
    }
    EntryStatus file;
    ASSERT_EQ(StatusOf(At("file"), LinkRule::NoFollow, file), 0);
    EXPECT_EQ(file.mode & 07777, 0640u);
    // The bits above 07777 are the file type and must equal kRegularFileType.
    EXPECT_EQ(file.mode & ~07777u, kRegularFileType);
    EXPECT_EQ(file.uid, ::geteuid());
}

TEST_F(FileStatusTest, ExecutableAndReadableFiles) {
    WriteFile(At("tool"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(At("tool").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("tool", At("toollink").c_str()), 0);
    EXPECT_TRUE(IsExecutableFile(At("tool")));
    // IsExecutableFile follows links and wants a regular file with execute permission, so the
    // searchable directory and the 0640 file both fail.
    EXPECT_TRUE(IsExecutableFile(At("toollink"))) << "a link to a tool runs the tool";
    EXPECT_FALSE(IsExecutableFile(At("file")));
    EXPECT_FALSE(IsExecutableFile(At("dir"))) << "a searchable directory runs nothing";
    EXPECT_FALSE(IsExecutableFile(At("missing")));
    EXPECT_EQ(CheckReadable(At("file")), 0);
    EXPECT_EQ(CheckReadable(At("missing")), ENOENT);
}

TEST_F(FileStatusTest, LinksReadBackWhateverTheirLength) {
    const std::string longTarget(1000, 'x');
    // A 1000-byte target checks that reading back is not cut at a fixed buffer size.
    ASSERT_EQ(::symlink(longTarget.c_str(), At("long").c_str()), 0);
    std::string target;
    ASSERT_EQ(ReadLinkTarget(At("long"), target), 0);
    EXPECT_EQ(target, longTarget);
    ASSERT_EQ(ReadLinkTarget(At("dangling"), target), 0);
    EXPECT_EQ(target, "missing");
    // A regular file is not a link and gives EINVAL.
    EXPECT_EQ(ReadLinkTarget(At("file"), target), EINVAL);

    std::string resolved;
    ASSERT_EQ(ResolvePath(At("dir/../link"), resolved), 0);
    std::string expected;
    // The directory is resolved as well, so the comparison holds even if the temporary path itself
    // passes through links.
    ASSERT_EQ(ResolvePath(path(), expected), 0);
    EXPECT_EQ(resolved, expected + "/file");
    EXPECT_EQ(ResolvePath(At("dangling"), resolved), ENOENT);
}

TEST_F(FileStatusTest, NewEntriesAreNeverMadeOverOldOnesOrThroughLinks) {
    EXPECT_EQ(CreateEmptyFile(At("new")), 0);
    EntryStatus created;
    ASSERT_EQ(StatusOf(At("new"), LinkRule::NoFollow, created), 0);
    EXPECT_EQ(created.size, 0u);
    EXPECT_EQ(created.mode & 0077, 0u) << "only its owner reads it";
    for (const char* name : {"file", "link", "dangling"}) {
        SCOPED_TRACE(name);
        // Each existing name, dangling link included, gives EEXIST, and the dangling link's target
        // is not created.
        EXPECT_EQ(CreateEmptyFile(At(name)), EEXIST);
    }
    EXPECT_FALSE(Exists(At("missing"))) << "the dangling link's target is not created";
    EXPECT_EQ(ReadFile(At("file")), "12345");

    EXPECT_EQ(MakeDirectory(At("sub"), 0700), 0);
    EXPECT_EQ(MakeDirectory(At("sub"), 0700), EEXIST);
    EXPECT_EQ(SetMode(At("sub"), 0750), 0);
    EXPECT_EQ(ModeOf(At("sub")), 0750);

    {
        // The scope closes the descriptor before the file is read back.
        UniqueDescriptor file = OpenToRewrite(At("file"));
        ASSERT_TRUE(file.IsOpen());
    }
    EXPECT_EQ(ReadFile(At("file")), "") << "opened emptied";
    // Opening through a link fails and leaves ELOOP in errno instead of emptying the target.
    EXPECT_FALSE(OpenToRewrite(At("link")).IsOpen());
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(OpenToRewrite(At("missing")).IsOpen());

    EXPECT_EQ(RemoveFile(At("link")), 0);
    EXPECT_TRUE(Exists(At("file"))) << "the link goes, not its target";
    EXPECT_EQ(RemoveFile(At("link")), ENOENT);
    // RemoveFile removes only non-directories, so a directory gives EISDIR.
    EXPECT_EQ(RemoveFile(At("dir")), EISDIR);
}

} // namespace
} // namespace qx::dsc::osdep
