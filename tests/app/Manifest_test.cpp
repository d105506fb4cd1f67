// The archive manifest: every name survives the round trip, and a manifest that could lead a
// restore astray is refused with the line that is wrong.
#include "app/Manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds manifest text the way the program writes it: services first, then records, then Finish
// for the end line. The parser refuses a service after a record and a text with no end line. The
// writer's sink appends each piece it is handed.
std::string Write(const std::vector<std::string>& services,
                  const std::vector<ManifestRecord>& records) {
    std::string text;
    ManifestWriter writer([&](std::string_view piece) { text.append(piece); });
    for (const std::string& service : services) {
        writer.AddService(service);
    }
    for (const ManifestRecord& record : records) {
        writer.Add(record);
    }
    writer.Finish();
    return text;
}

// Record fills fixed owner, group and time. The size comes from the target's length, so a link's
// size matches its target and every other kind gets 0, as the parser requires of a link.
ManifestRecord Record(ManifestRecord::Kind kind, std::uint32_t mode, std::string member,
                      std::string original, std::string target = "") {
    ManifestRecord record;
    record.kind = kind;
    record.mode = mode;
    record.uid = 1000;
    record.gid = 27;
    record.mtimeSeconds = 1700000000;
    record.mtimeNanoseconds = 5;
    record.member = std::move(member);
    record.original = std::move(original);
    record.target = std::move(target);
    record.size = record.target.size();
    return record;
}

// The table covers all 256 byte values and names with blanks, a backslash and non-UTF-8 bytes. The
// escaped text must hold no space, tab, newline or carriage return so that fields can be split on
// blanks, and unescaping must give back the exact bytes.
TEST(ManifestField, EveryByteStringSurvivesAndNoFieldHoldsABlank) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
        all.push_back(static_cast<char>(byte));
    }
    for (const std::string& bytes : {all, std::string("plain/name.ini"),
                                     std::string("a b\tc\nd\\e"), std::string("\xff\xfe")}) {
        const std::string escaped = EscapeManifestField(bytes);
        EXPECT_EQ(escaped.find_first_of(" \t\n\r"), std::string::npos) << escaped;
        EXPECT_EQ(UnescapeManifestField(escaped), bytes);
    }
    // Space and backslash become "\x" with two lowercase hex digits.
    EXPECT_EQ(EscapeManifestField("a b\\"), "a\\x20b\\x5c");
    // Refused escapes: a lone backslash, "\x" with no digit or one digit, a non-hex digit, an
    // unknown escape letter, and an uppercase X.
    for (const char* malformed : {"\\", "\\x", "\\x4", "\\x4G", "\\y41", "a\\X41"}) {
        EXPECT_THROW(UnescapeManifestField(malformed), ManifestError) << malformed;
    }
}

TEST(Manifest, WrittenRecordsReadBackAsTheyWere) {
    using Kind = ManifestRecord::Kind;
    // Modes are octal here: 04 directory, 010 regular file and 012 link in the top bits. 0104755
    // also carries the set-user-ID bit, which must survive the round trip.
    const std::vector<ManifestRecord> records = {
        Record(Kind::Store, 040750, "Data/", "/var/local/tarvane/zrs/Data"),
        Record(Kind::StoreDirectory, 040700, "Data/s\xc3\xa9 t/",
               "/var/local/tarvane/zrs/Data/s\xc3\xa9 t"),
        Record(Kind::StoreFile, 0100600, "Data/s\xc3\xa9 t/\xff.zdb",
               "/var/local/tarvane/zrs/Data/s\xc3\xa9 t/\xff.zdb"),
        Record(Kind::StoreLink, 0120777, "Data/l", "/var/local/tarvane/zrs/Data/l", "../x y"),
        Record(Kind::File, 0104755, "0123456789abcdef0123456789abcdefa.ini", "/etc/q x/a.ini"),
        Record(Kind::Link, 0120777, ".hidden", "/etc/.hidden", "/etc/target\n"),
    };
    const std::string text = Write({"qxzrssvr.service", "a@b c.service"}, records);
    // The header must stand at offset 0 and be followed by a newline.
    EXPECT_EQ(text.rfind(std::string(kManifestHeader) + "\n", 0), 0u);
    const Manifest manifest = ParseManifest(text);
    EXPECT_EQ(manifest.services, (std::vector<std::string>{"qxzrssvr.service", "a@b c.service"}));
    ASSERT_EQ(manifest.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ManifestRecord& got = manifest.records[i];
        const ManifestRecord& want = records[i];
        EXPECT_EQ(got.kind, want.kind) << i;
        EXPECT_EQ(got.mode, want.mode) << i;
        EXPECT_EQ(got.uid, want.uid) << i;
        EXPECT_EQ(got.gid, want.gid) << i;
        EXPECT_EQ(got.mtimeSeconds, want.mtimeSeconds) << i;
        EXPECT_EQ(got.mtimeNanoseconds, want.mtimeNanoseconds) << i;
        EXPECT_EQ(got.size, want.size) << i;
        EXPECT_EQ(got.member, want.member) << i;
        EXPECT_EQ(got.original, want.original) << i;
        EXPECT_EQ(got.target, want.target) << i;
    }
    // ItemCount is not the record count: the six records above give 3.
    EXPECT_EQ(manifest.ItemCount(), 3u);
}

// Each manifest below must be refused; the text after the header and before "end".
struct Refused {
    const char* name;
    std::string body;
    // Whether to write a correct end line.
    bool ended = true;
};

TEST(Manifest, RefusesWhatCouldLeadARestoreAstray) {
    // Fields in order: kind, octal mode, owner, group, seconds.nanoseconds with nine digits, size,
    // member and original, plus a target for links.
    const std::string store = "store 40755 0 0 1.000000000 0 Data/ /s/Data\n";
    const Refused cases[] = {
        {"an entry that climbs out",
         store + "store-file 100644 0 0 1.000000000 1 Data/../x /s/x\n"},
        {"an original that climbs out",
         store + "store-file 100644 0 0 1.000000000 1 Data/x /s/Data/../../etc/x\n"},
        {"an entry outside its store",
         store + "store-file 100644 0 0 1.000000000 1 Data/x /etc/x\n"},
        {"member and original disagree",
         store + "store-file 100644 0 0 1.000000000 1 Data/x /s/Data/y\n"},
        {"an entry without a store", "store-file 100644 0 0 1.000000000 1 Data/x /s/Data/x\n"},
        {"an entry after a configured file",
         store + "file 100644 0 0 1.000000000 1 a /etc/a\n" +
             "store-file 100644 0 0 1.000000000 1 Data/x /s/Data/x\n"},
        {"a relative original", "file 100644 0 0 1.000000000 1 a etc/a\n"},
        {"an absolute member", "file 100644 0 0 1.000000000 1 /a /etc/a\n"},
        {"an empty component", "file 100644 0 0 1.000000000 1 a /etc//a\n"},
        {"the manifest itself as a member",
         "file 100644 0 0 1.000000000 1 .resetqxconfig-manifest /etc/a\n"},
        {"a directory mode on a file", "file 40755 0 0 1.000000000 1 a /etc/a\n"},
        {"a link without its target", "link 120777 0 0 1.000000000 1 a /etc/a\n"},
        {"a link whose size disagrees", "link 120777 0 0 1.000000000 9 a /etc/a x\n"},
        {"a malformed number", "file 100644 0 -1 1.000000000 1 a /etc/a\n"},
        {"a malformed time", "file 100644 0 0 1.5 1 a /etc/a\n"},
        {"an unknown kind", "fifo 10644 0 0 1.000000000 0 a /etc/a\n"},
        {"a service after the records", "file 100644 0 0 1.000000000 1 a /etc/a\nservice x\n"},
        {"no end line", "file 100644 0 0 1.000000000 1 a /etc/a\n", false},
    };
    for (const Refused& c : cases) {
        // Every body gets a matching "end N" line, with N the number of lines in the body. The
        // refusal must therefore come from the body itself.
        std::string text = std::string(kManifestHeader) + "\n" + c.body;
        if (c.ended) {
            std::size_t records = 0;
            for (char ch : c.body) {
                records += ch == '\n' ? 1 : 0;
            }
            text += "end " + std::to_string(records) + "\n";
        }
        EXPECT_THROW(ParseManifest(text), ManifestError) << c.name;
    }
    // The same store alone is fine: the refusals above come from what was added.
    EXPECT_NO_THROW(ParseManifest(std::string(kManifestHeader) + "\n" + store + "end 1\n"));
}

TEST(Manifest, RefusesAnotherFormatOrVersionAndACutManifest) {
    const std::string good = Write({"a.service"}, {});
    EXPECT_NO_THROW(ParseManifest(good));
    // Refused in turn: another version, a foreign header, a text missing its final newline, a
    // second end line, an empty text, and an end count of 3 for no records.
    for (const std::string& text :
         {std::string("resetqxconfig-manifest 2\nend 0\n"), std::string("something else\n"),
          good.substr(0, good.size() - 1), good + "end 1\n", std::string(""),
          std::string(kManifestHeader) + "\nend 3\n"}) {
        EXPECT_THROW(ParseManifest(text), ManifestError) << text;
    }
    try {
        // Only the header line is given, so the version must be checked as soon as the header is
        // read. The message names it.
        ParseManifest("resetqxconfig-manifest 2\n");
        ADD_FAILURE();
    } catch (const ManifestError& error) {
        EXPECT_NE(std::string(error.what()).find("version"), std::string::npos) << error.what();
    }
}

// Read as a stream: pieces cut anywhere, even inside a line or an escape, give the manifest the
// whole text gives, and the same refusal with the same line.
TEST(Manifest, PiecesOfAnySizeReadAsTheWholeText) {
    using Kind = ManifestRecord::Kind;
    const std::string text = Write(
        {"a.service"}, {Record(Kind::Store, 040750, "Data/", "/var/local/tarvane/zrs/Data"),
                        Record(Kind::StoreFile, 0100600, "Data/s\xc3\xa9 t",
                               "/var/local/tarvane/zrs/Data/s\xc3\xa9 t"),
                        Record(Kind::Link, 0120777, ".hidden", "/etc/.hidden", "/etc/target\n")});
    // Writing what the parse gave must reproduce the text exactly. Later checks can then compare a
    // streamed parse by writing it out again.
    const std::string whole = Write(ParseManifest(text).services, ParseManifest(text).records);
    EXPECT_EQ(whole, text);
    // The last four characters "d 3\n" become "x 3\n", so the end line reads "enx 3". The refusal
    // from the whole text, line included, is kept to compare with each streamed refusal.
    const std::string cut = text.substr(0, text.size() - 4) + "x 3\n";
    std::string refusal;
    try {
        ParseManifest(cut);
    } catch (const ManifestError& error) {
        refusal = error.what();
    }
    ASSERT_NE(refusal, "");
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE(size);
        ManifestParser parser;
        // The last piece can be shorter than size, because substr stops at the end of the text.
        for (std::size_t at = 0; at < text.size(); at += size) {
            parser.Feed(std::string_view(text).substr(at, size));
        }
        const Manifest manifest = parser.Finish();
        EXPECT_EQ(Write(manifest.services, manifest.records), text);
        ManifestParser refusing;
        // Feed and Finish both sit inside the try, so the refusal may come from either one.
        try {
            for (std::size_t at = 0; at < cut.size(); at += size) {
                refusing.Feed(std::string_view(cut).substr(at, size));
            }
            (void)refusing.Finish();
            ADD_FAILURE() << "not refused";
        } catch (const ManifestError& error) {
            EXPECT_EQ(std::string(error.what()), refusal);
        }
    }
}

// A record takes mode, owner, group and time as they are; a directory's size is never recorded.
TEST(Manifest, RecordOfTakesTheStatusAndNoDirectorySize) {
    using Kind = ManifestRecord::Kind;
    // Each row gives RecordOf a kind and a status of mode, owner, group, seconds, nanoseconds and
    // size.
    const struct {
        Kind kind;
        std::uint32_t mode;
        std::uint64_t size;
        std::uint64_t recordedSize;
    } cases[] = {
        {Kind::Store, 040700, 4096, 0}, {Kind::StoreDirectory, 042755, 4096, 0},
        {Kind::File, 0100600, 10, 10},  {Kind::StoreFile, 0104755, 0, 0},
        {Kind::Link, 0120777, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A negative time and 999999999 nanoseconds are passed on unchanged. Directory kinds
        // record size 0 even when the status says 4096.
        const ManifestRecord record = RecordOf(c.kind, {c.mode, 1000, 27, -5, 999999999, c.size});
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.mode, c.mode);
        EXPECT_EQ(record.uid, 1000u);
        EXPECT_EQ(record.gid, 27u);
        EXPECT_EQ(record.mtimeSeconds, -5);
        EXPECT_EQ(record.mtimeNanoseconds, 999999999u);
        EXPECT_EQ(record.size, c.recordedSize);
        EXPECT_TRUE(record.member.empty() && record.original.empty() && record.target.empty());
    }
}

} // namespace
