#include "qx/dsc/osdep/TrustedDirectory.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/path.h"
#include "tests/qx/dsc/osdep/TestSupport.h"

#include <gtest/gtest.h>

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
    ASSERT_EQ(::chmod(At("open").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(At("group").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(At("group").c_str(), 0770), 0);
    ASSERT_EQ(::symlink(At("own").c_str(), At("link").c_str()), 0);
    WriteFile(At("file"), "x");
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
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(At("own").c_str(), 65534, 65534), 0);
        EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt("own")).Data()),
                  "is owned by user 65534");
    }
}

// Judged for another user (a look on behalf of root's run): the owner must be that user.
TEST_F(TrustedDirectoryTest, TheOwnerCanBeNamed) {
    ASSERT_EQ(::mkdir(At("own").c_str(), 0755), 0);
    EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt("own"), ::geteuid()).Data()), "");
    const uid_t other = ::geteuid() + 4321;
    EXPECT_EQ(std::string(UntrustedDirectoryReason(WideAt("own"), other).Data()),
              "is owned by user " + std::to_string(::geteuid()));
}

TEST_F(TrustedDirectoryTest, LinksAndExistenceAreJudgedWithoutFollowing) {
    ASSERT_EQ(::mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(At("dir").c_str(), At("link").c_str()), 0);
    ASSERT_EQ(::symlink(At("missing").c_str(), At("dangling").c_str()), 0);
    for (const char* name : {"link", "link/", "dangling", "dangling/"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(PathExists(WideAt(name)));
    }
    EXPECT_TRUE(IsSymbolicLink(WideAt("link")));
    EXPECT_FALSE(IsSymbolicLink(WideAt("link/"))) << "the slash names the link's target";
    EXPECT_FALSE(IsSymbolicLink(WideAt("dir/")));
    EXPECT_TRUE(PathExists(WideAt("dir/")));
    EXPECT_FALSE(PathExists(WideAt("missing")));
    EXPECT_THROW(PathExists(WString(L"relative")), ::qx::dsc::exception::InvalidArgument);
}

} // namespace
} // namespace qx::dsc::osdep
