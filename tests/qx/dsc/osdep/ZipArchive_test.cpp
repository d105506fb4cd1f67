#include "qx/dsc/osdep/ZipArchive.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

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

    void Zip(const std::string& options = "") {
        const std::string command =
            "cd '" + At("tree") + "' && zip -qry" + options + " ../archive.zip .";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Names and sizes as the central directory reader gives them, in its order.
    std::vector<std::pair<std::string, std::uint64_t>> ReadInOrder() {
        std::vector<std::pair<std::string, std::uint64_t>> read;
        CentralDirectory directory(WideAt("archive.zip"));
        ArchiveMember member;
        while (directory.Next(member)) {
            read.emplace_back(std::string(member.name.Data(), member.name.Size()), member.size);
        }
        return read;
    }

    std::vector<std::pair<std::string, std::uint64_t>> ListedByLibzip() {
        std::vector<std::pair<std::string, std::uint64_t>> listed;
        for (const ArchiveMember& member : ListArchive(WideAt("archive.zip"))) {
            listed.emplace_back(std::string(member.name.Data(), member.name.Size()), member.size);
        }
        return listed;
    }

    // Overwrites `count` bytes of the archive at `offset` (from its end when negative).
    void Damage(long offset, const std::string& bytes) {
        const std::string path = At("archive.zip");
        std::FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fseek(file, offset, offset < 0 ? SEEK_END : SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
};

TEST_F(ZipArchiveTest, CentralDirectoryGivesWhatLibzipListsInTheSameOrder) {
    WriteFile(At("tree/sub/empty"), "");
    ASSERT_EQ(::symlink("sub/b.bin", At("tree/link").c_str()), 0);
    Zip();
    const auto read = ReadInOrder();
    EXPECT_EQ(read, ListedByLibzip());
    EXPECT_EQ(read.size(), 5U);
    EXPECT_NE(
        std::find(read.begin(), read.end(), std::make_pair(std::string("link"), std::uint64_t{9})),
        read.end());
    // ZIP64 end records and size fields (which this libzip's strict check refuses) read the same.
    std::remove(At("archive.zip").c_str());
    Zip(" -fz");
    EXPECT_EQ(ReadInOrder(), read);
}

TEST_F(ZipArchiveTest, CentralDirectoryRefusesDamagedArchives) {
    Zip();
    const std::uintmax_t size = std::filesystem::file_size(At("archive.zip"));
    // No end record.
    std::filesystem::resize_file(At("archive.zip"), size - 10);
    EXPECT_THROW(CentralDirectory(WideAt("archive.zip")), exception::FileReadFailed);
    // A local header that names another member.
    std::remove(At("archive.zip").c_str());
    Zip();
    Damage(30, "?");
    CentralDirectory directory(WideAt("archive.zip"));
    ArchiveMember member;
    EXPECT_THROW(
        {
            while (directory.Next(member)) {
            }
        },
        exception::FileReadFailed);
    // Not an archive at all, or nothing there.
    WriteFile(At("text.zip"), std::string(100, 'x'));
    EXPECT_THROW(CentralDirectory(WideAt("text.zip")), exception::FileReadFailed);
    EXPECT_THROW(CentralDirectory(WideAt("missing.zip")), PosixError);
}

// Both ways of finding members by name answer alike: libzip's index, and the index that keeps
// only a hash of each name.
template <typename Index> class ZipArchiveLookup : public ZipArchiveTest {};
using Indexes = ::testing::Types<ArchiveMembers, MemberIndex>;
TYPED_TEST_SUITE(ZipArchiveLookup, Indexes);

TYPED_TEST(ZipArchiveLookup, FindsMembersByTheirExactNamesWithTheirSizes) {
    this->Zip();
    TypeParam members(this->WideAt("archive.zip"));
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

TYPED_TEST(ZipArchiveLookup, FindsNamesThatAreNoUtf8ByTheirStoredBytes) {
    // Stored without a character set, such a name is read back as CP437 unless asked for bytes.
    const std::string name = "caf\xe9.txt";
    this->WriteFile(this->At("tree/" + name), "latin-1 name");
    this->Zip();
    TypeParam members(this->WideAt("archive.zip"));
    EXPECT_EQ(members.Find(name), std::optional<std::uint64_t>(12));
    EXPECT_EQ(members.Find("caf\xce\x98.txt"), std::nullopt); // CP437 0xE9 as UTF-8
    EXPECT_EQ(members.Find("a.txt"), std::optional<std::uint64_t>(5));
    EXPECT_EQ(members.Find("sub/b.bin"), std::optional<std::uint64_t>(3));
    EXPECT_EQ(members.Find("missing"), std::nullopt);
}

TEST_F(ZipArchiveTest, ListsModesAndTimesAsZipRecordedThem) {
    ASSERT_EQ(::symlink("sub/b.bin", At("tree/link").c_str()), 0);
    ASSERT_EQ(::chmod(At("tree/a.txt").c_str(), 0640), 0);
    ASSERT_EQ(::chmod(At("tree/sub").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(At("tree/sub/b.bin").c_str(), 0604), 0);
    // A time no MS-DOS time holds exactly (odd seconds): only the extended field keeps it.
    const struct timespec times[2] = {{1700000001, 0}, {1700000001, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At("tree/a.txt").c_str(), times, 0), 0);
    Zip();
    std::vector<std::tuple<std::string, std::uint32_t>> modes;
    for (const ArchiveMember& member : ListArchive(WideAt("archive.zip"))) {
        const std::string name(member.name.Data(), member.name.Size());
        modes.emplace_back(name, member.mode);
        if (name == "a.txt") {
            EXPECT_EQ(member.mtimeSeconds, 1700000001);
        }
    }
    std::sort(modes.begin(), modes.end());
    const std::vector<std::tuple<std::string, std::uint32_t>> expected{
        {"a.txt", S_IFREG | 0640},
        {"link", S_IFLNK | 0777},
        {"sub/", S_IFDIR | 0750},
        {"sub/b.bin", S_IFREG | 0604}};
    EXPECT_EQ(modes, expected);
}

TEST_F(ZipArchiveTest, ReadsAMemberWholeAndRefusesOneWhoseChecksumIsWrong) {
    WriteFile(At("tree/big.bin"), std::string(200000, 'q') + "end");
    Zip(" -0"); // stored: the content can be damaged in place
    {
        ArchiveMembers members(WideAt("archive.zip"));
        std::string content;
        EXPECT_TRUE(members.Read("big.bin", [&](std::string_view piece) {
            EXPECT_LE(piece.size(), 64u * 1024u);
            content.append(piece);
        }));
        EXPECT_EQ(content, std::string(200000, 'q') + "end");
        EXPECT_FALSE(members.Read("missing", [](std::string_view) { ADD_FAILURE(); }));
    }
    // One byte of the stored content changed: the checksum no longer matches.
    std::ifstream in(At("archive.zip"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t at = bytes.find("qqqend");
    ASSERT_NE(at, std::string::npos);
    Damage(static_cast<long>(at), "x");
    ArchiveMembers members(WideAt("archive.zip"));
    EXPECT_THROW(members.Read("big.bin", [](std::string_view) {}), exception::FileReadFailed);
}

TEST_F(ZipArchiveTest, RefusesWhatIsNoArchive) {
    WriteFile(At("text.zip"), "not an archive");
    EXPECT_THROW(ArchiveMembers(WideAt("text.zip")), exception::FileReadFailed);
    WriteFile(At("empty.zip"), "");
    EXPECT_THROW(ArchiveMembers(WideAt("empty.zip")), exception::FileReadFailed);
    // Cut short: the central directory is gone.
    Zip();
    ASSERT_EQ(::truncate(At("archive.zip").c_str(), 100), 0);
    EXPECT_THROW(ArchiveMembers(WideAt("archive.zip")), exception::FileReadFailed);
    EXPECT_THROW(ArchiveMembers(WideAt("missing.zip")), PosixError);
    EXPECT_THROW(ArchiveMembers(WideAt("tree")), PosixError);
}

// Many members, small ones sharing the reads of the archive and large ones past any read-ahead,
// read in an order other than the archive's: each comes back whole, and each local header is
// found where the central directory says.
TEST_F(ZipArchiveTest, ReadsManyMembersInAnyOrder) {
    std::vector<std::pair<std::string, std::string>> written;
    for (int i = 0; i < 300; ++i) {
        std::string content;
        // Sizes from 0 to ~300 KiB, contents that deflate compresses unevenly.
        const std::size_t size = i % 50 == 7 ? 300000 + static_cast<std::size_t>(i) : i * 37 % 3000;
        for (std::size_t at = 0; at < size; ++at) {
            content += static_cast<char>((at * 7919 + static_cast<std::size_t>(i)) % 251);
        }
        const std::string name = "sub/m" + std::to_string(i);
        WriteFile(At("tree/" + name), content);
        written.emplace_back(name, std::move(content));
    }
    for (const std::string& options : {std::string(), std::string(" -0")}) {
        SCOPED_TRACE(options.empty() ? "deflated" : "stored");
        ASSERT_EQ(::unlink(At("archive.zip").c_str()) == 0 || errno == ENOENT, true);
        Zip(options);
        ArchiveMembers members(WideAt("archive.zip"));
        for (auto entry = written.rbegin(); entry != written.rend(); ++entry) {
            std::string content;
            ASSERT_TRUE(
                members.Read(entry->first, [&](std::string_view piece) { content.append(piece); }));
            ASSERT_EQ(content, entry->second) << entry->first;
            ASSERT_EQ(members.Find(entry->first), entry->second.size());
        }
        // The central directory reader checks each local header on its way through the file.
        EXPECT_EQ(ReadInOrder(), ListedByLibzip());
        MemberIndex index(WideAt("archive.zip"));
        for (auto entry = written.rbegin(); entry != written.rend(); ++entry) {
            ASSERT_EQ(index.Find(entry->first), entry->second.size()) << entry->first;
        }
    }
}

// Zip tools disagree on which of two members of one name they take: such an archive is none.
TEST_F(ZipArchiveTest, RefusesAnArchiveStoringOneNameTwice) {
    WriteFile(At("tree/a.txu"), "other");
    Zip();
    std::ifstream in(At("archive.zip"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Both headers of "a.txu" renamed to "a.txt": the names match, the checksums still do.
    for (std::size_t at = bytes.find("a.txu"); at != std::string::npos;
         at = bytes.find("a.txu", at + 1)) {
        Damage(static_cast<long>(at + 4), "t");
    }
    EXPECT_THROW(ArchiveMembers(WideAt("archive.zip")), exception::FileReadFailed);
}

// Every read is of the file opened first, whatever is renamed over its path afterwards.
TEST_F(ZipArchiveTest, ReadsTheOpenedFileNotWhatIsAtItsPathLater) {
    Zip();
    ArchiveMembers members(
        UniqueDescriptor(::open(At("archive.zip").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
    WriteFile(At("tree/a.txt"), "54321");
    const std::string command = "cd '" + At("tree") + "' && zip -qry ../other.zip .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(std::rename(At("other.zip").c_str(), At("archive.zip").c_str()), 0);
    std::string content;
    EXPECT_TRUE(members.Read("a.txt", [&](std::string_view piece) { content.append(piece); }));
    EXPECT_EQ(content, "12345");
    EXPECT_EQ(members.List().size(), 3u);
    EXPECT_THROW(ArchiveMembers{UniqueDescriptor{}}, PosixError);
}

} // namespace
} // namespace qx::dsc::osdep
