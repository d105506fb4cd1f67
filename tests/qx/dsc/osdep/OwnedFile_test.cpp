/*
 * Tests RemoveOwnedFile. It is given a byte path, the uid expected to own the file and an
 * out-parameter for a reason, and it answers Removed, Absent or LeftAlone. The reason stays empty
 * unless the file is left alone. Bytes passes a std::string's bytes into an NString unchanged.
 */
#include "qx/dsc/osdep/OwnedFile.h"

#include "tests/qx/dsc/osdep/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

using OwnedFileTest = test::TemporaryDirectoryTest;

NString Bytes(const std::string& path) {
    return NString(path.data(), static_cast<std::uint32_t>(path.size()));
}

// Only a regular file of the owner goes; a link is never followed, whatever it points to.
TEST_F(OwnedFileTest, OnlyTheOwnersRegularFileIsRemoved) {
    WriteFile(At("own"), "x");
    WriteFile(At("target"), "kept");
    ASSERT_EQ(::symlink(At("target").c_str(), At("link").c_str()), 0);
    ASSERT_EQ(::mkdir(At("directory").c_str(), 0755), 0);
    const struct {
        const char* name;
        OwnedFileRemoval removal;
        std::string why;
    } cases[] = {
        {"own", OwnedFileRemoval::Removed, ""},
        {"own", OwnedFileRemoval::Absent, ""},
        {"link", OwnedFileRemoval::LeftAlone, "is a symbolic link"},
        {"directory", OwnedFileRemoval::LeftAlone, "is not a regular file"},
        {"missing/below", OwnedFileRemoval::Absent, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NString why;
        EXPECT_EQ(RemoveOwnedFile(Bytes(At(c.name)), ::geteuid(), &why), c.removal);
        EXPECT_EQ(std::string(why.Data(), why.Size()), c.why);
    }
    // Afterwards the link, the file it points to and the directory must all still exist.
    struct stat info {};
    EXPECT_EQ(::lstat(At("link").c_str(), &info), 0);
    EXPECT_EQ(::stat(At("target").c_str(), &info), 0);
    EXPECT_EQ(::lstat(At("directory").c_str(), &info), 0);

    WriteFile(At("theirs"), "x");
    NString why;
    // geteuid() + 1 names a different owner. The reason then gives the uid that really owns the
    // file, and the file stays.
    EXPECT_EQ(RemoveOwnedFile(Bytes(At("theirs")), ::geteuid() + 1, &why),
              OwnedFileRemoval::LeftAlone);
    EXPECT_EQ(std::string(why.Data(), why.Size()),
              "belongs to user " + std::to_string(::geteuid()));
    EXPECT_EQ(::lstat(At("theirs").c_str(), &info), 0);
}

} // namespace
} // namespace qx::dsc::osdep
