/*
 * Tests PlanRestore, which reads an archive's members and manifest and decides whether its items
 * may be put back within a RestoreScope. ArchiveSetup builds originals under live/, copies them
 * with cp -a into run/, and derives manifest records from those copies. It then writes the
 * manifest and zips run/ into archive.zip. A test may change records before zipping, or change the
 * archive, live tree or scope afterwards, and then calls Plan. The tests cover a plan that passes,
 * one refusal per failed check, an archive without a manifest that yields only its store, and the
 * filtering of services to configured ones.
 */
#include "app/restore/RestorePlan.h"

#include "qx/dsc/osdep/ZipArchive.h"
#include "tests/app/restore/RestoreFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace restore_test;
using Kind = ManifestRecord::Kind;

// A reset's archive of a small store, a configured file and a configured link, made by hand.
struct ArchiveSetup {
    ArchiveSetup() {
        // live/zrs is the store directory holding Data and DataDictionaries; live/etc holds the
        // configured file and link; run/ stands for a reset's run directory.
        for (const char* directory : {"live", "live/zrs", "live/zrs/Data", "live/zrs/Data/sub",
                                      "live/zrs/DataDictionaries", "live/etc", "run"}) {
            EXPECT_EQ(::mkdir(root.At(directory).c_str(), 0755), 0) << directory;
        }
        WriteBytes(root.At("live/zrs/Data/a.txt"), "alpha");
        // A larger member, counted in the byte totals checked below.
        WriteBytes(root.At("live/zrs/Data/sub/b.bin"), std::string(70000, 'b'));
        EXPECT_EQ(::symlink("a.txt", root.At("live/zrs/Data/link").c_str()), 0);
        WriteBytes(root.At("live/zrs/DataDictionaries/dict.xml"), "<dict/>");
        WriteBytes(root.At("live/etc/cal.ini"), "[Calibration]\n");
        EXPECT_EQ(::symlink("cal.ini", root.At("live/etc/cal-link").c_str()), 0);
        // Each member is the bare item name at the top of run/.
        items = {{Kind::Store, root.At("live/zrs/Data"), "Data"},
                 {Kind::Store, root.At("live/zrs/DataDictionaries"), "DataDictionaries"},
                 {Kind::File, root.At("live/etc/cal.ini"), "cal.ini"},
                 {Kind::Link, root.At("live/etc/cal-link"), "cal-link"}};
        CopyInto(root.At("run"), items);
        // Records come from the copies, so modes, owners and times match what zip stores.
        records = RecordsOf(root.At("run"), items);
        services = {"qxzrssvr.service"};
        scope.storeDirectory = root.At("live/zrs");
        scope.configuredPaths = {root.At("live/etc/cal.ini"), root.At("live/etc/cal-link")};
        // Both services are configured, but the archive lists only qxzrssvr.service unless a test
        // changes `services`.
        scope.configuredServices = {"acq.service", "qxzrssvr.service"};
    }

    // Writes the manifest (unless `withManifest` is false) and zips the run directory.
    void MakeArchive(bool withManifest = true) {
        if (withManifest) {
            WriteBytes(root.At("run/.resetqxconfig-manifest"), ManifestText(services, records));
        }
        ::unlink(Archive().c_str());
        // zip adds to an existing archive, hence the unlink just before: a remade archive then
        // holds only what run/ holds now.
        Zip(root.At("run"), Archive());
    }

    std::string Archive() const { return root.At("archive.zip"); }

    // A new member listing on each call, so changes made to the archive after MakeArchive are
    // seen.
    RestorePlan Plan() const {
        qx::dsc::osdep::ArchiveMembers members(Wide(Archive()));
        return PlanRestore(Wide(Archive()), members, scope);
    }

    // Matches the exact member name, where directories carry a trailing "/"; on a miss it adds a
    // test failure and returns the first record so the caller still has one to change.
    ManifestRecord& Record(const std::string& member) {
        for (ManifestRecord& record : records) {
            if (record.member == member) {
                return record;
            }
        }
        ADD_FAILURE() << "no record " << member;
        return records.front();
    }

    void Remove(const std::string& relative) {
        ASSERT_EQ(std::system(("rm -rf '" + root.At(relative) + "'").c_str()), 0);
    }

    TemporaryRoot root;
    std::vector<ArchivedItem> items;
    std::vector<ManifestRecord> records;
    std::vector<std::string> services;
    RestoreScope scope;
};

// Joins problem lists into one text for substring searches and failure messages.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST(RestorePlan, AReadableArchiveWithinItsPathsIsPossible) {
    ArchiveSetup setup;
    setup.MakeArchive();
    const RestorePlan plan = setup.Plan();
    EXPECT_TRUE(plan.Possible()) << Joined(plan.problems) << Joined(plan.unchecked);
    EXPECT_TRUE(plan.hasManifest);
    EXPECT_EQ(plan.services, setup.services);
    ASSERT_EQ(plan.items.size(), 4u);
    EXPECT_EQ(plan.items[0].record.original, setup.root.At("live/zrs/Data"));
    // a.txt, link, sub/, sub/b.bin
    EXPECT_EQ(plan.items[0].entries.size(), 4u);
    // Only regular files count: a.txt's 5 bytes and b.bin's 70000; the link's own size of 5 is
    // left out, else the total would be 70010.
    EXPECT_EQ(plan.items[0].bytes, 5u + 70000u);
    EXPECT_TRUE(plan.items[0].present);
    EXPECT_EQ(plan.items[3].record.target, "cal.ini");
    // Each item counts once, plus its entries: Data 1+4, DataDictionaries 1+1 for dict.xml,
    // cal.ini 1, cal-link 1, giving 9.
    EXPECT_EQ(plan.EntryCount(), 1u + 4u + 1u + 1u + 1u + 1u);
    // Data's 5 + 70000, dict.xml's 7, cal.ini's 14; the link's 7-byte target "cal.ini" adds
    // nothing.
    EXPECT_EQ(plan.ByteCount(), 5u + 70000u + 7u + 14u);
    // Gone since the reset (the realistic case after the reboot): put back all the same.
    setup.Remove("live/zrs/Data");
    setup.Remove("live/etc/cal.ini");
    const RestorePlan after = setup.Plan();
    EXPECT_TRUE(after.Possible()) << Joined(after.problems);
    // Absent originals stay in the plan, marked not present.
    EXPECT_FALSE(after.items[0].present);
    EXPECT_FALSE(after.items[2].present);
}

struct RefusalCase {
    const char* name;
    // Changes the records before the archive is made.
    std::function<void(ArchiveSetup&)> before;
    // Changes the archive, the live tree or the scope afterwards.
    std::function<void(ArchiveSetup&)> after;
    // The text need only occur somewhere in the joined problems.
    const char* reason;
};

// Flips a byte of the first place `text` is stored in the file `path`.
void FlipByteOf(const std::string& path, const std::string& text) {
    // The file keeps its length and only one byte of the first match changes, so the manifest and
    // the member's size still agree.
    std::string bytes = ReadBytes(path);
    const std::size_t at = bytes.find(text);
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x20;
    WriteBytes(path, bytes);
}

TEST(RestorePlan, EachFailedCheckRefusesTheRestore) {
    const RefusalCase cases[] = {
        {"a configured path the configuration no longer names", nullptr,
         [](ArchiveSetup& s) { s.scope.configuredPaths.pop_back(); },
         "/live/etc/cal-link is not a path the reset configuration names"},
        {"a store item that is not one of the two directories",
         [](ArchiveSetup& s) {
             // The item and its entries recorded in another directory of the store.
             for (ManifestRecord& record : s.records) {
                 // Matches the item ("DataDictionaries/") and all its entries; 16 is the length of
                 // "DataDictionaries", replaced at its last place in each original.
                 if (record.member.rfind("DataDictionaries/", 0) == 0) {
                     record.original.replace(record.original.rfind("DataDictionaries"), 16,
                                             "Elsewhere");
                 }
             }
         },
         nullptr, "/live/zrs/Elsewhere is not one of the store's directories"},
        {"a member the archive lacks",
         [](ArchiveSetup& s) { s.Record("cal.ini").member = "other.ini"; }, nullptr,
         "lacks the member other.ini"},
        {"a member of another size", [](ArchiveSetup& s) { s.Record("Data/a.txt").size = 4; },
         nullptr, "The member Data/a.txt holds 5 bytes where the manifest records 4"},
        {"a link member of another size",
         [](ArchiveSetup& s) {
             // Target and size agree with each other, but the member was zipped from the copy and
             // still holds the 7 bytes of "cal.ini".
             ManifestRecord& record = s.Record("cal-link");
             record.target = "cal.in";
             record.size = 6;
         },
         nullptr, "The member cal-link holds 7 bytes where the manifest records 6"},
        {"content that fails its checksum", nullptr,
         [](ArchiveSetup& s) { FlipByteOf(s.Archive(), "[Calibration]"); },
         "The member cal.ini is damaged"},
        {"a directory on the way that is a link", nullptr,
         [](ArchiveSetup& s) {
             // live/etc is moved aside and replaced by a link to it, so the path still resolves,
             // but through a link.
             ASSERT_EQ(std::rename(s.root.At("live/etc").c_str(), s.root.At("live/etc2").c_str()),
                       0);
             ASSERT_EQ(::symlink("etc2", s.root.At("live/etc").c_str()), 0);
         },
         "/live/etc is a symbolic link: nothing is put back through it"},
        {"a directory on the way that is a file", nullptr,
         [](ArchiveSetup& s) {
             s.Remove("live/etc");
             WriteBytes(s.root.At("live/etc"), "a file");
         },
         "/live/etc is not a directory"},
        {"a directory on the way that is missing", nullptr,
         [](ArchiveSetup& s) { s.Remove("live/etc"); }, "/live/etc does not exist"},
        {"a store directory that is a file now", nullptr,
         [](ArchiveSetup& s) {
             // A file now stands where the archive holds a directory.
             s.Remove("live/zrs/Data");
             WriteBytes(s.root.At("live/zrs/Data"), "a file");
         },
         "/live/zrs/Data is a file now, where the archive holds a directory"},
        {"an item recorded twice",
         [](ArchiveSetup& s) { s.records.push_back(s.Record("cal.ini")); }, nullptr,
         "/live/etc/cal.ini is recorded twice"},
        {"an entry before the directory holding it",
         [](ArchiveSetup& s) {
             // In the sorted records Data/sub/ is directly followed by Data/sub/b.bin; swapping
             // them puts the file first.
             const auto directory =
                 std::find_if(s.records.begin(), s.records.end(),
                              [](const ManifestRecord& r) { return r.member == "Data/sub/"; });
             ASSERT_NE(directory, s.records.end());
             ASSERT_EQ((directory + 1)->member, "Data/sub/b.bin");
             std::iter_swap(directory, directory + 1);
         },
         nullptr, "/live/zrs/Data/sub/b.bin comes before the directory that holds it"},
        {"a member and an original that climb out with \"..\"",
         [](ArchiveSetup& s) {
             ManifestRecord& record = s.Record("cal.ini");
             // Both the member and the original climb out with ".."; only the tail of the message
             // is matched.
             record.member = "../../etc/passwd";
             record.original = s.root.At("live/etc/../../../etc/passwd");
         },
         nullptr, ": a path that is not plain"},
        {"a manifest without its end line", nullptr,
         [](ArchiveSetup& s) {
             std::string text = ManifestText(s.services, s.records);
             // Cutting from the last "end " drops the end line; MakeArchive(false) then zips this
             // manifest in place of the whole one written first.
             text.erase(text.rfind("end "));
             WriteBytes(s.root.At("run/.resetqxconfig-manifest"), text);
             s.MakeArchive(false);
         },
         "is damaged: manifest line"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own temporary root, so no change carries into the next case.
        ArchiveSetup setup;
        if (c.before) {
            c.before(setup);
        }
        setup.MakeArchive();
        if (c.after) {
            c.after(setup);
        }
        const RestorePlan plan = setup.Plan();
        EXPECT_FALSE(plan.Possible());
        EXPECT_NE(Joined(plan.problems).find(c.reason), std::string::npos) << Joined(plan.problems);
    }
}

TEST(RestorePlan, AnArchiveWithoutManifestPutsBackItsStoreOnly) {
    ArchiveSetup setup;
    // Modes set on the copies before zipping show up in the expected entries, so without a
    // manifest the plan takes modes from the zip's members.
    ASSERT_EQ(::chmod(setup.root.At("run/Data/sub").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(setup.root.At("run/Data/a.txt").c_str(), 0604), 0);
    // No manifest is written; the archive holds only the copies in run/.
    setup.MakeArchive(false);
    const RestorePlan plan = setup.Plan();
    EXPECT_TRUE(plan.Possible()) << Joined(plan.problems);
    EXPECT_FALSE(plan.hasManifest);
    EXPECT_TRUE(plan.services.empty());
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].record.original, setup.root.At("live/zrs/Data"));
    EXPECT_EQ(plan.items[1].record.original, setup.root.At("live/zrs/DataDictionaries"));
    std::vector<std::string> entries;
    for (const ManifestRecord& entry : plan.items[0].entries) {
        // Without a manifest, owner and group come out as 0.
        EXPECT_EQ(entry.uid, 0u);
        EXPECT_EQ(entry.gid, 0u);
        std::ostringstream line;
        line << entry.member << " " << entry.original.substr(setup.root.Path().size()) << " "
             << std::oct << entry.mode << " " << entry.target;
        entries.push_back(line.str());
    }
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "Data/a.txt /live/zrs/Data/a.txt 100604 ",
                           "Data/link /live/zrs/Data/link 120777 a.txt",
                           "Data/sub/ /live/zrs/Data/sub 40750 ",
                           "Data/sub/b.bin /live/zrs/Data/sub/b.bin 100644 ",
                       }));
    struct stat a {};
    ASSERT_EQ(::lstat(setup.root.At("run/Data/a.txt").c_str(), &a), 0);
    // The modification time matches the copy that zip read the member from.
    EXPECT_EQ(plan.items[0].entries[0].mtimeSeconds, a.st_mtim.tv_sec);
    // Members outside the store's two directories are not planned but listed as unplaced.
    EXPECT_EQ(plan.unplaced, (std::vector<std::string>{"cal-link", "cal.ini"}));
}

TEST(RestorePlan, OnlyConfiguredServicesAreStoppedOthersAreIgnored) {
    ArchiveSetup setup;
    // "--now" and sshd.service are in no configured list, so the plan ignores them.
    setup.services = {"acq.service", "sshd.service", "--now", "qxzrssvr.service"};
    setup.MakeArchive();
    const RestorePlan plan = setup.Plan();
    EXPECT_TRUE(plan.Possible()) << Joined(plan.problems);
    // Kept services follow the archive's order, and the ignored ones are listed in theirs.
    EXPECT_EQ(plan.services, (std::vector<std::string>{"acq.service", "qxzrssvr.service"}));
    EXPECT_EQ(plan.ignoredServices, (std::vector<std::string>{"sshd.service", "--now"}));
}

} // namespace
