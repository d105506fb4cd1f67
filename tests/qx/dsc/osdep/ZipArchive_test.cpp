#include "qx/dsc/osdep/ZipArchive.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace qx::dsc::osdep {
namespace {

// Archives made by the zip program, as the backup makes them.
class ZipArchiveTest : public test::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        ASSERT_EQ(::mkdir(At("tree").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(At("tree/sub").c_str(), 0755), 0);
        WriteFile(At("tree/a.txt"), "12345");
        WriteFile(At("tree/sub/b.bin"), "xyz");
    }

    void Zip() {
        const std::string command = "cd '" + At("tree") + "' && zip -qry ../archive.zip .";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(ZipArchiveTest, FindsMembersByTheirExactNamesWithTheirSizes) {
    Zip();
    ArchiveMembers members(WideAt("archive.zip"));
    EXPECT_EQ(members.Find("a.txt"), std::optional<std::uint64_t>(5));
    EXPECT_EQ(members.Find("sub/"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(members.Find("sub/b.bin"), std::optional<std::uint64_t>(3));
    // A directory is stored with its slash; parts, prefixes and other names are no members.
    EXPECT_EQ(members.Find("sub"), std::nullopt);
    EXPECT_EQ(members.Find("a.tx"), std::nullopt);
    EXPECT_EQ(members.Find("b.bin"), std::nullopt);
    EXPECT_EQ(members.Find("A.TXT"), std::nullopt);
    EXPECT_EQ(members.Find(std::string("a.txt\0x", 7)), std::nullopt);
    EXPECT_EQ(members.Find(""), std::nullopt);
}

TEST_F(ZipArchiveTest, FindsNamesThatAreNoUtf8ByTheirStoredBytes) {
    // Stored without a character set, such a name is read back as CP437 unless asked for bytes.
    const std::string name = "caf\xe9.txt";
    WriteFile(At("tree/" + name), "latin-1 name");
    Zip();
    ArchiveMembers members(WideAt("archive.zip"));
    EXPECT_EQ(members.Find(name), std::optional<std::uint64_t>(12));
    EXPECT_EQ(members.Find("caf\xce\x98.txt"), std::nullopt); // CP437 0xE9 as UTF-8
    EXPECT_EQ(members.Find("a.txt"), std::optional<std::uint64_t>(5));
    EXPECT_EQ(members.Find("sub/b.bin"), std::optional<std::uint64_t>(3));
    EXPECT_EQ(members.Find("missing"), std::nullopt);
}

TEST_F(ZipArchiveTest, RefusesWhatIsNoArchive) {
    WriteFile(At("text.zip"), "not an archive");
    EXPECT_THROW(ArchiveMembers(WideAt("text.zip")), exception::FileReadFailed);
    EXPECT_THROW(ArchiveMembers(WideAt("missing.zip")), PosixError);
    EXPECT_THROW(ArchiveMembers(WideAt("tree")), PosixError);
}

} // namespace
} // namespace qx::dsc::osdep
