/*
 * Checks that PutItemBack returns each planned item from a reset archive exactly as it was
 * archived, with its metadata as Snapshot sees it: a store directory full of awkward entries, a
 * configured file and a configured link. The fixture builds that live tree, copies the items into
 * a run directory with a manifest, zips it as a reset would, and records the live state in
 * before_. Each test then changes or removes live items, builds a RestorePlan with PlanRestore and
 * calls PutItemBack once per item. A damaged member, a folder swapped for a link, a member missing
 * or of the wrong size, or a failing rename must each leave the live path unchanged, or report
 * where the original was kept. In every case no staging name may be left behind.
 */
#include "app/restore/ItemRestore.h"

#include "app/restore/RestorePlan.h"
#include "qx/dsc/osdep/ZipArchive.h"
#include "tests/app/restore/RestoreFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace restore_test;
using Kind = ManifestRecord::Kind;

// Bytes zip cannot compress, so that they are stored as they are.
std::string Noise(std::size_t size) {
    // Each byte is the top eight bits of a shift-and-xor state. The fixed seed makes every call of
    // the same size return the same bytes, which lets a test find a stretch of them inside the
    // archive.
    std::string bytes(size, '\0');
    std::uint64_t state = 88172645463325252ull;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

// Owners other than the test's own, where the test may give files away.
const uid_t kUid = ::geteuid() == 0 ? 1234 : ::geteuid();
// Likewise for the group: a different group when running as root, otherwise the test's own
// effective group.
const gid_t kGid = ::geteuid() == 0 ? 2345 : ::getegid();

// A store and configured items with the awkward cases of a real installation, archived as a
// reset archives them.
class ItemRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = root_.At("live/zrs/Data");
        // Listed parent first because mkdir creates one level at a time; the last data directory
        // has a name that is not UTF-8.
        for (const std::string& directory :
             {root_.At("live"), root_.At("live/zrs"), data, data + "/sub", data + "/sub/deeper",
              data + "/.hidden-dir", data + "/empty", data + "/read-only",
              data + "/caf\xc3\xa9 \xff", root_.At("live/etc"), root_.At("run")}) {
            ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << directory;
        }
        WriteBytes(data + "/a.txt", "alpha\n");
        WriteBytes(data + "/.hidden", "hidden\n");
        WriteBytes(data + "/empty-file", "");
        WriteBytes(data + "/sub/deeper/big.bin", Noise(200000));
        WriteBytes(data + "/read-only/locked", "locked\n");
        WriteBytes(data + "/caf\xc3\xa9 \xff/\xfe\xfd.bin", "bytes\n");
        // A relative link and a dangling link: the dangling one can only come back if it is
        // restored as a link, without its target ever being read.
        ASSERT_EQ(::symlink("a.txt", (data + "/relative-link").c_str()), 0);
        ASSERT_EQ(::symlink("/nonexistent/target", (data + "/dangling").c_str()), 0);
        WriteBytes(root_.At("live/etc/cal.ini"), "[Calibration]\ndate=2026\n");
        ASSERT_EQ(::symlink("/etc/hostname", root_.At("live/etc/host-link").c_str()), 0);
        // Metadata covers mode 0000, setuid and setgid bits, a 0555 directory holding a file, and
        // nanosecond times. Directories are set after everything inside them is in place, since
        // adding an entry would change a directory's time and a 0555 directory would refuse new
        // entries.
        SetMetadata(data + "/a.txt", 0640, kUid, kGid, 1600000000, 123456789);
        SetMetadata(data + "/.hidden", 0600, 0, kGid, 1600000001, 1);
        SetMetadata(data + "/empty-file", 0000, kUid, 0, 1600000002, 999999999);
        SetMetadata(data + "/sub/deeper/big.bin", 04755, 0, 0, 1600000003, 5);
        SetMetadata(data + "/read-only/locked", 0444, kUid, kGid, 1600000004, 0);
        SetMetadata(data + "/caf\xc3\xa9 \xff/\xfe\xfd.bin", 0664, kUid, kGid, 1600000005, 7);
        SetMetadata(data + "/relative-link", 0777, kUid, kGid, 1600000006, 8);
        SetMetadata(data + "/dangling", 0777, 0, 0, 1600000007, 9);
        SetMetadata(data + "/sub/deeper", 0700, kUid, kGid, 1500000000, 10);
        SetMetadata(data + "/sub", 02775, 0, kGid, 1500000001, 11);
        SetMetadata(data + "/.hidden-dir", 0750, 0, 0, 1500000002, 12);
        SetMetadata(data + "/empty", 0755, kUid, kGid, 1500000003, 13);
        SetMetadata(data + "/read-only", 0555, 0, 0, 1500000004, 14);
        SetMetadata(data + "/caf\xc3\xa9 \xff", 0711, 0, 0, 1500000005, 15);
        SetMetadata(data, 0750, kUid, kGid, 1400000000, 16);
        SetMetadata(root_.At("live/etc/cal.ini"), 0644, kUid, kGid, 1700000000, 17);
        SetMetadata(root_.At("live/etc/host-link"), 0777, kUid, kGid, 1700000001, 18);
        // One item of each kind, each paired with the name it has in the run directory and the
        // archive.
        items_ = {{Kind::Store, data, "Data"},
                  {Kind::File, root_.At("live/etc/cal.ini"), "cal.ini"},
                  {Kind::Link, root_.At("live/etc/host-link"), "host-link"}};
        // The run directory is filled, given its manifest and zipped, in that order, so the
        // manifest's records describe the copies that are archived.
        CopyInto(root_.At("run"), items_);
        WriteBytes(root_.At("run/.resetqxconfig-manifest"),
                   ManifestText({}, RecordsOf(root_.At("run"), items_)));
        Zip(root_.At("run"), Archive());
        // The scope in which PlanRestore plans the archive's items: the store directory and the
        // two configured paths.
        scope_.storeDirectory = root_.At("live/zrs");
        scope_.configuredPaths = {root_.At("live/etc/cal.ini"), root_.At("live/etc/host-link")};
        // Taken last, once every time and mode is set, as the state each successful restore must
        // reproduce.
        before_ = Live();
    }

    std::string Archive() const { return root_.At("archive.zip"); }
    // The items as they stand (the directories holding them change with every rename).
    std::string Live() const {
        return Snapshot(root_.At("live/zrs/Data")) + Snapshot(root_.At("live/etc/cal.ini")) +
               Snapshot(root_.At("live/etc/host-link"));
    }

    // Each problem is reported as its own failure, yet the plan is still returned, so the test
    // goes on and shows what followed.
    RestorePlan Plan() const {
        qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
        const RestorePlan plan = PlanRestore(Wide(Archive()), members, scope_);
        EXPECT_TRUE(plan.Possible());
        for (const std::string& problem : plan.problems) {
            ADD_FAILURE() << problem;
        }
        return plan;
    }

    // chmod -R u+w comes first because the 0555 directory would otherwise keep rm from deleting
    // its contents.
    void Remove(const std::string& relative) {
        ASSERT_EQ(std::system(("chmod -R u+w '" + root_.At(relative) + "' 2>/dev/null; rm -rf '" +
                               root_.At(relative) + "'")
                                  .c_str()),
                  0);
    }

    // The names a restore left beside its items.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const char* directory : {"live/zrs", "live/etc"}) {
            for (const auto& entry : fs::directory_iterator(root_.At(directory))) {
                const std::string name = entry.path().filename().string();
                // rfind with position 0 is a starts-with test: only names that begin with
                // kRestoreStagePrefix count as leftovers.
                if (name.rfind(kRestoreStagePrefix, 0) == 0) {
                    names.push_back(name);
                }
            }
        }
        return names;
    }

    TemporaryRoot root_;
    std::vector<ArchivedItem> items_;
    RestoreScope scope_;
    std::string before_;
};

TEST_F(ItemRestoreTest, PutsEveryItemBackByteForByteWithItsMetadata) {
    // Every kind of change since the reset: removed, rewritten, replaced by another kind.
    Remove("live/zrs/Data/sub");
    WriteBytes(root_.At("live/zrs/Data/a.txt"), "changed");
    WriteBytes(root_.At("live/zrs/Data/new-file"), "not in the archive");
    Remove("live/etc/cal.ini");
    // The file becomes a link and the link becomes a file, so each item must replace a thing of
    // another kind.
    ASSERT_EQ(::symlink("/etc/passwd", root_.At("live/etc/cal.ini").c_str()), 0);
    Remove("live/etc/host-link");
    WriteBytes(root_.At("live/etc/host-link"), "a file now");
    ASSERT_NE(Live(), before_);
    const RestorePlan plan = Plan();
    ASSERT_EQ(plan.items.size(), 3u);
    qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
    std::uint64_t lastEntries = 0;
    std::uint64_t lastBytes = 0;
    for (const RestoreItem& item : plan.items) {
        std::uint64_t entries = 0;
        std::uint64_t bytes = 0;
        const ItemOutcome outcome =
            PutItemBack(item, members, [&](std::uint64_t e, std::uint64_t b) {
                EXPECT_GE(e, entries);
                EXPECT_GE(b, bytes);
                entries = e;
                bytes = b;
            });
        EXPECT_TRUE(outcome.placed) << item.record.original;
        EXPECT_EQ(outcome.failure, "");
        EXPECT_EQ(entries, 1 + item.entries.size());
        EXPECT_EQ(bytes, item.bytes);
        lastEntries += entries;
        lastBytes += bytes;
    }
    EXPECT_EQ(lastEntries, plan.EntryCount());
    EXPECT_EQ(lastBytes, plan.ByteCount());
    EXPECT_EQ(Live(), before_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ItemRestoreTest, PutsBackWhatTheResetRemoved) {
    Remove("live/zrs/Data");
    Remove("live/etc/cal.ini");
    Remove("live/etc/host-link");
    const RestorePlan plan = Plan();
    qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
    for (const RestoreItem& item : plan.items) {
        EXPECT_FALSE(item.present);
        EXPECT_TRUE(PutItemBack(item, members, [](std::uint64_t, std::uint64_t) {}).placed);
    }
    EXPECT_EQ(Live(), before_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ItemRestoreTest, AFailureLeavesThePathAsItWas) {
    WriteBytes(root_.At("live/zrs/Data/a.txt"), "changed");
    const RestorePlan plan = Plan();
    const std::string changed = Live();
    // Damaged after the check: the big file's content no longer passes its checksum.
    std::string bytes = ReadBytes(Archive());
    // Noise cannot be compressed, so it is stored verbatim, and 64 bytes from its middle locate it
    // in the archive; flipping one bit there fails the member's checksum while keeping its size.
    const std::size_t stored = bytes.find(Noise(200000).substr(100000, 64));
    ASSERT_NE(stored, std::string::npos);
    bytes[stored] = static_cast<char>(bytes[stored] ^ 1);
    WriteBytes(Archive(), bytes);
    qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
    // plan.items[0] is the store item, whose failure must name /live/zrs/Data; the live state,
    // including the changed a.txt, must be untouched.
    const ItemOutcome outcome = PutItemBack(plan.items[0], members, [](auto, auto) {});
    EXPECT_FALSE(outcome.placed);
    EXPECT_NE(outcome.failure.find("/live/zrs/Data"), std::string::npos) << outcome.failure;
    EXPECT_EQ(Live(), changed);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ItemRestoreTest, NothingIsWrittenThroughALinkSwappedInAfterTheCheck) {
    const RestorePlan plan = Plan();
    ASSERT_EQ(::mkdir(root_.At("elsewhere").c_str(), 0755), 0);
    Remove("live/etc");
    // After the plan is made, live/etc is replaced by a link to an empty directory, so placing
    // cal.ini (items[1]) must refuse the link rather than write through it.
    ASSERT_EQ(::symlink(root_.At("elsewhere").c_str(), root_.At("live/etc").c_str()), 0);
    qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
    const ItemOutcome outcome = PutItemBack(plan.items[1], members, [](auto, auto) {});
    EXPECT_FALSE(outcome.placed);
    EXPECT_NE(outcome.failure.find("/live/etc: is a symbolic link"), std::string::npos)
        << outcome.failure;
    EXPECT_TRUE(fs::is_empty(root_.At("elsewhere")));
}

// What the archive does not hold as the manifest says is never placed: no empty or short file
// takes the original's place, and nothing staged stays.
TEST_F(ItemRestoreTest, AMemberMissingOrOfAnotherSizeFailsTheItemAndLeavesTheOriginal) {
    WriteBytes(root_.At("live/etc/cal.ini"), "changed");
    WriteBytes(root_.At("live/zrs/Data/a.txt"), "changed");
    const RestorePlan plan = Plan();
    const std::string changed = Live();
    const struct {
        const char* name;
        std::size_t item;
        std::function<void(ManifestRecord&)> change;
        const char* failure;
    } cases[] = {
        {"a file's member missing", 1, [](ManifestRecord& r) { r.member = "gone.ini"; },
         "/live/etc/cal.ini: the archive lacks the member gone.ini"},
        {"a store entry's member missing", 0, [](ManifestRecord& r) { r.member = "Data/gone"; },
         "the archive lacks the member Data/gone"},
        {"a member shorter than recorded", 1, [](ManifestRecord& r) { r.size += 1; },
         "holds 24 bytes where the manifest records 25"},
        {"a member longer than recorded", 1, [](ManifestRecord& r) { r.size -= 1; },
         "File too large"},
    };
    qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreItem item = plan.items[c.item];
        // The store item's first file entry, or the file item itself.
        ManifestRecord* record = &item.record;
        // Only the first StoreFile entry is taken: once record points away from item.record, the
        // condition fails for every later entry.
        for (ManifestRecord& entry : item.entries) {
            if (entry.kind == Kind::StoreFile && record == &item.record) {
                record = &entry;
            }
        }
        // Spoils a copy of the planned item. cal.ini holds 24 bytes, so recording 25 reports a
        // short member, and recording 23 stops the extraction with EFBIG, whose message is "File
        // too large".
        c.change(*record);
        const ItemOutcome outcome = PutItemBack(item, members, [](auto, auto) {});
        EXPECT_FALSE(outcome.placed);
        EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
        EXPECT_EQ(Live(), changed);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// Each rename of the placing fails in turn: the original stays or comes back at its path; when
// it cannot come back, the outcome says where it is and it is kept there.
TEST_F(ItemRestoreTest, AFailedRenameLeavesTheOriginalAtItsPathOrSaysWhereItIs) {
    WriteBytes(root_.At("live/etc/cal.ini"), "changed");
    const RestorePlan plan = Plan();
    const std::string changed = Live();
    qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
    // Renames: 1 the original away, 2 the new item in, 3 the original back.
    const std::vector<std::vector<int>> cases = {{1}, {2}, {2, 3}};
    // Calls are counted from 1: {1} fails moving the original away, {2} fails moving the new item
    // in (the third call then puts the original back), and {2, 3} fails both.
    for (const std::vector<int>& failing : cases) {
        SCOPED_TRACE(failing.back());
        int call = 0;
        const RestoreRename rename = [&](int directory, const std::string& from,
                                         const std::string& to) {
            // An injected failure sets errno to EIO, as a failing rename would; the other calls
            // rename for real, within one directory, with RENAME_NOREPLACE.
            if (std::find(failing.begin(), failing.end(), ++call) != failing.end()) {
                errno = EIO;
                return -1;
            }
            return ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE);
        };
        const ItemOutcome outcome = PutItemBack(
            plan.items[1], members, [](auto, auto) {}, rename);
        EXPECT_FALSE(outcome.placed);
        EXPECT_NE(outcome.failure.find("/live/etc/cal.ini: Input/output error"), std::string::npos)
            << outcome.failure;
        // A failure at the first rename stops at once; a failure at the second still makes the
        // third call, which tries to put the original back.
        EXPECT_EQ(call, failing.back() == 1 ? 1 : 3);
        // Once the original is back at its path, nothing is reported as stranded, and the live
        // state and directories are as they were.
        if (failing.back() < 3) {
            EXPECT_EQ(outcome.strandedAt, "");
            EXPECT_EQ(Live(), changed);
            EXPECT_EQ(Leftovers(), std::vector<std::string>{});
            continue;
        }
        // When the put-back rename also fails, the path is empty. The original, still holding
        // "changed", is kept under the one staging name, and strandedAt and the failure message
        // both name it.
        EXPECT_FALSE(fs::exists(root_.At("live/etc/cal.ini")));
        ASSERT_EQ(Leftovers().size(), 1u);
        EXPECT_EQ(outcome.strandedAt, root_.At("live/etc/" + Leftovers()[0]));
        EXPECT_EQ(ReadBytes(outcome.strandedAt), "changed");
        EXPECT_NE(outcome.failure.find("could not be put back (Input/output error) and is now at " +
                                       outcome.strandedAt),
                  std::string::npos)
            << outcome.failure;
    }
}

} // namespace
