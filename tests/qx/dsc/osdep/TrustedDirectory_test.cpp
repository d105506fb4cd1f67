/*
 * Tests UntrustedDirectoryReason, PathExists, IsSymbolicLink and OpenTrustedFile.
 * UntrustedDirectoryReason returns empty text for a directory it accepts, and otherwise the reason
 * for refusing it. OpenTrustedFile returns a TrustedFile: refused tells whether the file or one of
 * its directories failed, where names that path and why gives the reason. The descriptor is open
 * only when nothing was refused. The last test needs root and builds its tree beside the test
 * executable.
 */
#include "qx/dsc/osdep/TrustedDirectory.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/path.h"
#include "tests/qx/dsc/osdep/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

using TrustedDirectoryTest = test::TemporaryDirectoryTest;

// What stands at a name decides whether the run may keep its backups and scripts there; a link
// is judged as the link, whatever it points to and whether the path ends in "/" or not.
TEST_F(TrustedDirectoryTest, OnlyARealDirectoryOfOursWritableByNoOneElse) {
    ASSERT_EQ(::mkdir(At("own").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(At("open").c_str(), 0700), 0);
    // chmod comes after mkdir because the umask could clear bits requested through mkdir.
    ASSERT_EQ(::chmod(At("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(At("group").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(At("group").c_str(), 0770), 0);
    ASSERT_EQ(::symlink(At("own").c_str(), At("link").c_str()), 0);
    WriteFile(At("file"), "x");
    // "link/" and "link//" still report the link despite their slashes. A missing name reports the
    // system's error text.
    const struct {
        const char* name;
        std::string reason;
    } cases[] = {
        {"own", ""},
        {"own/", ""},
        {"open", "is writable by group or others"},
        {"group", "is writable by group or others"},
        {"link", "is a symbolic link"},
        {"link/", "is a symbolic link"},
        {"link//", "is a symbolic link"},
        {"file", "is not a directory"},
        {"missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt(c.name)).Data()), c.reason);
    }
    // Only root can hand the directory to another user. The reason then names the owner's numeric
    // id.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(At("own").c_str(), 65534, 65534), 0);
        EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt("own")).Data()),
                  "is owned by user 65534");
    }
}

// Judged for another user (a look on behalf of root's run): the owner must be that user.
TEST_F(TrustedDirectoryTest, TheOwnerCanBeNamed) {
    ASSERT_EQ(::mkdir(At("own").c_str(), 0755), 0);
    // The second argument names the owner the directory must have.
    EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt("own"), ::geteuid()).Data()), "");
    // Any id other than the caller's will do. The reason names the real owner.
    const uid_t other = ::geteuid() + 4321;
    EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt("own"), other).Data()),
              "is owned by user " + std::to_string(::geteuid()));
}

TEST_F(TrustedDirectoryTest, LinksAndExistenceAreJudgedWithoutFollowing) {
    ASSERT_EQ(::mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(At("dir").c_str(), At("link").c_str()), 0);
    ASSERT_EQ(::symlink(At("missing").c_str(), At("dangling").c_str()), 0);
    // A dangling link counts as existing, with or without a trailing slash, so existence is judged
    // by the link and not by its target.
    for (const char* name : {"link", "link/", "dangling", "dangling/"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(PathExists(WideAt(name)));
    }
    EXPECT_TRUE(IsSymbolicLink(WideAt("link")));
    EXPECT_FALSE(IsSymbolicLink(WideAt("link/"))) << "the slash names the link's target";
    EXPECT_FALSE(IsSymbolicLink(WideAt("dir/")));
    EXPECT_TRUE(PathExists(WideAt("dir/")));
    EXPECT_FALSE(PathExists(WideAt("missing")));
    // A relative path is refused with InvalidArgument.
    EXPECT_THROW(PathExists(WString(L"relative")), ::qx::dsc::exception::InvalidArgument);
}

// A folder anyone may write (sticky or not) lets anyone swap what a path names: refused.
TEST_F(TrustedDirectoryTest, AFileInAFolderOthersCanWriteIsNotOpened) {
    WriteFile(At("x.zip"), "x");
    ASSERT_EQ(::chmod(At("x.zip").c_str(), 0600), 0);
    // The parent of the fixture directory is the system temporary directory.
    const std::string parent = std::filesystem::path(path()).parent_path().string();
    struct stat info {};
    ASSERT_EQ(::stat(parent.c_str(), &info), 0);
    // The test runs only when that parent is owned by root and writable by others. Otherwise there
    // is nothing to refuse.
    if ((info.st_mode & S_IWOTH) == 0 || info.st_uid != 0) {
        GTEST_SKIP() << parent << " is not a folder root owns and anyone may write";
    }
    const TrustedFile opened = OpenTrustedFile(WideAt("x.zip"), 0);
    EXPECT_FALSE(opened.descriptor.IsOpen());
    EXPECT_EQ(opened.refused, TrustedFile::Refused::Directory);
    // where names the parent directory, not the file.
    EXPECT_EQ(std::string(opened.where.Data()), parent);
    EXPECT_EQ(std::string(opened.why.Data()), "is writable by group or others");
}

// Each reason a file may hold what someone else wrote, in a folder only root can write (beside
// the test program, whose folders are root's when the tests run as root).
TEST_F(TrustedDirectoryTest, AFileOpensOnlyWhenNoOneButTheOwnerCouldHaveWrittenIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the folders above must be root's alone";
    }
    std::string pattern =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "trusted-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string base = pattern;
    const auto at = [&](const std::string& relative) { return base + "/" + relative; };
    const auto put = [&](const std::string& relative, mode_t mode) {
        WriteFile(at(relative), relative);
        ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
    };
    for (const char* component : {"sub", "open", "sticky", "other"}) {
        ASSERT_EQ(::mkdir(at(component).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(at("sticky").c_str(), 01777), 0);
    // "other" is handed to another user, so a file inside it is refused for its folder's owner.
    ASSERT_EQ(::chown(at("other").c_str(), 65534, 65534), 0);
    put("ok.zip", 0600);
    put("readable.zip", 0644);
    put("group.zip", 0660);
    put("world.zip", 0606);
    put("nobodys.zip", 0600);
    // Only the owner changes, so this file is refused for its owner alone.
    ASSERT_EQ(::chown(at("nobodys.zip").c_str(), 65534, 0), 0);
    put("sub/ok.zip", 0600);
    put("open/x.zip", 0600);
    put("sticky/x.zip", 0600);
    put("other/x.zip", 0600);
    // The links are relative, so both resolve inside base.
    ASSERT_EQ(::symlink("ok.zip", at("link.zip").c_str()), 0);
    ASSERT_EQ(::symlink("sub", at("linked-folder").c_str()), 0);
    using Refused = TrustedFile::Refused;
    // A refusal of the file sets where to the file, and a refusal of a directory sets where to
    // that directory. For "linked-folder/ok.zip", where is the resolved sub/ok.zip. "readable.zip"
    // (0644) is accepted, so read bits for others do not matter.
    const struct {
        const char* name;
        Refused refused;
        std::string where;
        std::string why;
    } cases[] = {
        {"ok.zip", Refused::Nothing, at("ok.zip"), ""},
        {"readable.zip", Refused::Nothing, at("readable.zip"), ""},
        // A link above the file is resolved; what it leads to is checked.
        {"linked-folder/ok.zip", Refused::Nothing, at("sub/ok.zip"), ""},
        {"group.zip", Refused::File, at("group.zip"), "is writable by group or others"},
        {"world.zip", Refused::File, at("world.zip"), "is writable by group or others"},
        {"nobodys.zip", Refused::File, at("nobodys.zip"), "is owned by user 65534"},
        {"link.zip", Refused::File, at("link.zip"), "is a symbolic link"},
        {"sub", Refused::File, at("sub"), "is not a regular file"},
        {"missing.zip", Refused::File, at("missing.zip"), "No such file or directory"},
        {"open/x.zip", Refused::Directory, at("open"), "is writable by group or others"},
        {"sticky/x.zip", Refused::Directory, at("sticky"), "is writable by group or others"},
        {"other/x.zip", Refused::Directory, at("other"), "is owned by user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrustedFile opened = OpenTrustedFile(test::Wide(at(c.name)), 0);
        EXPECT_EQ(opened.refused, c.refused);
        EXPECT_EQ(std::string(opened.where.Data(), opened.where.Size()), c.where);
        EXPECT_EQ(std::string(opened.why.Data()), c.why);
        EXPECT_EQ(opened.descriptor.IsOpen(), c.refused == Refused::Nothing);
        if (opened.descriptor.IsOpen()) {
            // The descriptor is the file checked: its content is read from it.
            char buffer[64] = {};
            // Each file holds its own relative name as content. Reading through the descriptor and
            // comparing with where therefore shows which file was opened.
            const ssize_t count = ::pread(opened.descriptor.Get(), buffer, sizeof buffer, 0);
            EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0),
                      ReadFile(c.where));
        }
    }
    // base lies outside the fixture directory, so it must be removed here.
    std::filesystem::remove_all(base);
}

} // namespace
} // namespace qx::dsc::osdep
