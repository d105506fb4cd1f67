/*
 * Checks the behaviour of the conf library's C interface: loading files, parsing through a reader
 * callback, and reading values back by key or by position. Each ConfFileTest case gets a fresh
 * temporary directory, writes raw fixture bytes into it, loads them into a handle wrapped in a
 * unique_ptr, and then compares what the lookups return with expected tables. The helpers valuesOf
 * and lookup also check the out-parameter rules that every read call must keep. The ConfParse
 * tests skip the file layer and feed the parser from in-memory reader callbacks. One of those
 * callbacks records each buffer capacity the parser asks for, so the line-buffer growth can be
 * checked.
 */
#include "conf/conf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// Lets a unique_ptr release a handle through conf_destroy, so every handle is freed even when an
// ASSERT leaves a test early.
struct ConfDeleter {
    void operator()(ConfFile* file) const { conf_destroy(file); }
};
using ConfPtr = std::unique_ptr<ConfFile, ConfDeleter>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void. A failed create is therefore reported and then shows up as a null handle in the
// caller.
ConfPtr makeConf() {
    ConfPtr file(conf_create(CONF_FLAGS_DEFAULT));
    EXPECT_NE(file, nullptr);
    return file;
}

// Walks positions 1 to count, because positions are one-based, as PositionsAndMissingNames
// confirms. Every position inside the count must succeed. A null value becomes the text "<null>",
// so an unexpected null shows up in the diff instead of crashing the string constructor.
std::vector<std::string> valuesOf(ConfFile* file, const char* section) {
    std::vector<std::string> values;
    int count = conf_getEntryCount(file, section);
    for (int position = 1; position <= count; position++) {
        const char* value = nullptr;
        EXPECT_EQ(conf_getValueAt(file, section, position, &value), 1);
        values.emplace_back(value != nullptr ? value : "<null>");
    }
    return values;
}

// Starts the out pointer at a non-null sentinel so the test can prove that a miss returns 0 and
// also clears the pointer to null. A hit must return exactly 1.
std::optional<std::string> lookup(ConfFile* file, const char* section, const char* key) {
    const char* value = "<untouched>";
    int found = conf_getString(file, section, key, &value);
    if (found == 0) {
        EXPECT_EQ(value, nullptr);
        return std::nullopt;
    }
    EXPECT_EQ(found, 1);
    return std::string(value);
}

// Every fixture file lives in a fresh directory that is removed afterwards.
class ConfFileTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX suffix in place, which needs the writable buffer from
    // std::string::data. dir_ is set only after the call succeeds.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "conf_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    // Gives the owner full rights on the directory again before removing it, so a test that
    // changed permissions cannot block cleanup. Both calls share one error_code, and remove_all
    // overwrites it, so only the removal result is checked.
    void TearDown() override {
        std::error_code error;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
        std::filesystem::remove_all(dir_, error);
        EXPECT_FALSE(error) << error.message();
    }

    // Binary mode and the std::string overload write every byte unchanged, including CR and
    // embedded NUL bytes. The byte-order-mark and line-ending cases depend on this.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        EXPECT_TRUE(out.good());
        return path;
    }

    // Loads bytes from a fixture file into a fresh handle.
    ConfPtr load(const std::string& bytes, int expected = CONF_OK) {
        ConfPtr file = makeConf();
        EXPECT_EQ(conf_loadFile(file.get(), write("fixture.ini", bytes).c_str()), expected);
        return file;
    }

    // Set in SetUp to the freshly created directory, and used to build every fixture path.
    std::filesystem::path dir_;
};

TEST_F(ConfFileTest, ByteOrderMarks) {
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        std::vector<std::string> values; // of section "S"
    };
    // Cases that contain NUL bytes use the s suffix so the std::string keeps the bytes after the
    // first NUL. A plain literal would be cut off there. The last case checks that the same bytes
    // in the middle of a value are kept as data, not treated as a mark.
    const std::vector<Case> cases = {
        {"empty file", "", CONF_OK, {}},
        {"UTF-8 mark only", "\xEF\xBB\xBF", CONF_OK, {}},
        {"UTF-8 mark skipped", "\xEF\xBB\xBF[S]\nk=v\n", CONF_OK, {"v"}},
        {"UTF-8 mark with one line", "\xEF\xBB\xBF[S]", CONF_OK, {}},
        {"one byte", "\xFF", CONF_OK, {}},
        {"UTF-16 LE", "\xFF\xFE[\0S\0]\0"s, CONF_ERR_BYTE_ORDER_MARK, {}},
        {"UTF-16 BE", "\xFE\xFF\0[\0S\0]"s, CONF_ERR_BYTE_ORDER_MARK, {}},
        {"UTF-16 LE mark only", "\xFF\xFE", CONF_ERR_BYTE_ORDER_MARK, {}},
        {"UTF-32 LE", "\xFF\xFE\0\0[\0\0\0"s, CONF_ERR_BYTE_ORDER_MARK, {}},
        {"UTF-32 BE", "\0\0\xFE\xFF\0\0\0["s, CONF_ERR_BYTE_ORDER_MARK, {}},
        {"mark not at the start", "[S]\nk=\xFF\xFE\n", CONF_OK, {"\xFF\xFE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handle is queried even when the load is expected to fail, and section S must then be
        // empty. A rejected mark therefore adds no entries to a fresh handle.
        ConfPtr file = load(c.bytes, c.result);
        EXPECT_EQ(valuesOf(file.get(), "S"), c.values);
    }
}

TEST_F(ConfFileTest, RejectedLoadKeepsEarlierContents) {
    ConfPtr file = makeConf();
    // Loads valid content first, so every later rejected load can be checked for leaving it in
    // place.
    ASSERT_EQ(conf_loadFile(file.get(), write("good.ini", "[S]\nk=v\n").c_str()), CONF_OK);

    EXPECT_EQ(conf_loadFile(file.get(), write("bom.ini", "\xFF\xFEk").c_str()),
              CONF_ERR_BYTE_ORDER_MARK);
    // A path that does not exist is expected to give CONF_ERR_INVALID_ARGUMENT, not CONF_ERR_OPEN.
    // The null path gets the same code.
    EXPECT_EQ(conf_loadFile(file.get(), (dir_ / "missing.ini").c_str()), CONF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(conf_loadFile(file.get(), nullptr), CONF_ERR_INVALID_ARGUMENT);
    // A directory is refused before anything is read.
    EXPECT_EQ(conf_loadFile(file.get(), dir_.c_str()), CONF_ERR_NOT_REGULAR);

    EXPECT_EQ(lookup(file.get(), "S", "k"), "v");
}

TEST_F(ConfFileTest, MissingFiles) {
    ConfPtr file = makeConf();
    for (const std::string& path :
         {(dir_ / "missing.ini").string(), (dir_ / "no-dir" / "x.ini").string(), std::string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(conf_loadFile(file.get(), path.c_str()), CONF_ERR_INVALID_ARGUMENT);
    }
    // A null handle is rejected even though the file itself is valid.
    EXPECT_EQ(conf_loadFile(nullptr, write("a.ini", "").c_str()), CONF_ERR_INVALID_ARGUMENT);
}

TEST_F(ConfFileTest, UnreadableFile) {
    std::string path = write("locked.ini", "[S]\nk=v\n");
    // Mode 0 removes all rights. A privileged user can still read the file, so the access check
    // below decides whether this test can run at all.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    if (access(path.c_str(), R_OK) == 0) {
        GTEST_SKIP() << "permissions are not enforced for this user";
    }
    ConfPtr file = makeConf();
    EXPECT_EQ(conf_loadFile(file.get(), path.c_str()), CONF_ERR_OPEN);
}

// A socket exists but cannot be opened, whoever runs the test.
TEST_F(ConfFileTest, SocketCannotBeOpened) {
    std::string path = (dir_ / "sock").string();
    // Binding a Unix socket creates a file system entry that open cannot open. This gives an open
    // failure that does not depend on the user's privileges.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size. The path plus its terminator must fit, so the check requires the
    // size to be strictly less.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ConfPtr file = makeConf();
    // The expected code is CONF_ERR_OPEN rather than CONF_ERR_NOT_REGULAR. For a socket, the
    // failure to open is therefore the one reported.
    EXPECT_EQ(conf_loadFile(file.get(), path.c_str()), CONF_ERR_OPEN);
    close(fd);
}

// Only regular files are read: a FIFO would block the load for ever (no writer ever comes) and
// /dev/zero would never end. Links to regular files are still followed.
TEST_F(ConfFileTest, OnlyRegularFilesAreRead) {
    const std::string fifo = (dir_ / "fifo.ini").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The regular file's value differs from "before", so a link that is followed can be told apart
    // from a refused load.
    const std::string regular = write("regular.ini", "[S]\nk=from the target\n");
    const std::string toRegular = (dir_ / "link.ini").string();
    ASSERT_EQ(symlink(regular.c_str(), toRegular.c_str()), 0);
    const std::string toZero = (dir_ / "zero.ini").string();
    ASSERT_EQ(symlink("/dev/zero", toZero.c_str()), 0);
    const std::string toFifo = (dir_ / "fifo-link.ini").string();
    ASSERT_EQ(symlink(fifo.c_str(), toFifo.c_str()), 0);
    const std::string subdir = (dir_ / "dir.ini").string();
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

    struct Case {
        const char* name;
        std::string path;
        int result;
        std::optional<std::string> value; // of S/k afterwards
    };
    // /dev/null is a character device and is refused like /dev/zero. Links are judged by their
    // target, so a link to a FIFO is refused while a link to a regular file is read.
    const std::vector<Case> cases = {
        {"FIFO", fifo, CONF_ERR_NOT_REGULAR, "before"},
        {"link to a FIFO", toFifo, CONF_ERR_NOT_REGULAR, "before"},
        {"directory", subdir, CONF_ERR_NOT_REGULAR, "before"},
        {"link to /dev/zero", toZero, CONF_ERR_NOT_REGULAR, "before"},
        {"/dev/null", "/dev/null", CONF_ERR_NOT_REGULAR, "before"},
        {"link to a regular file", toRegular, CONF_OK, "from the target"},
        {"regular file", regular, CONF_OK, "from the target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads before.ini into a fresh handle first, so "before" afterwards shows that
        // the refused load changed nothing.
        ConfPtr file = makeConf();
        ASSERT_EQ(conf_loadFile(file.get(), write("before.ini", "[S]\nk=before\n").c_str()),
                  CONF_OK);
        EXPECT_EQ(conf_loadFile(file.get(), c.path.c_str()), c.result);
        EXPECT_EQ(lookup(file.get(), "S", "k"), c.value);
    }
}

// The descriptor of a refused file is closed again, and an accepted one reads in blocking mode.
TEST_F(ConfFileTest, RefusedFilesLeaveNoDescriptorOpen) {
    const std::string fifo = (dir_ / "fifo.ini").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // dup returns the lowest free descriptor. Closing it again and later comparing with a second
    // dup shows whether any load left a descriptor open, because a leaked one would take that
    // lowest slot.
    const int before = dup(0);
    ASSERT_GE(before, 0);
    close(before);
    ConfPtr file = makeConf();
    // Three rounds of refused and accepted loads make any leak move the free slot, even if a
    // single round happened to reuse it.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(conf_loadFile(file.get(), fifo.c_str()), CONF_ERR_NOT_REGULAR);
        EXPECT_EQ(conf_loadFile(file.get(), dir_.c_str()), CONF_ERR_NOT_REGULAR);
        EXPECT_EQ(conf_loadFile(file.get(), write("a.ini", "[S]\nk=v\n").c_str()), CONF_OK);
    }
    const int after = dup(0);
    ASSERT_GE(after, 0);
    close(after);
    EXPECT_EQ(after, before);
}

struct ContentCase {
    const char* name;
    std::string text;
    std::vector<std::string> values; // of section "S", in order
    std::vector<std::pair<const char*, std::optional<std::string>>> lookups; // in section "S"
};

// Compares the values in order and then every listed lookup. A nullopt in the lookups means that
// key must be absent.
void checkContent(ConfFile* file, const ContentCase& c) {
    EXPECT_EQ(valuesOf(file, "S"), c.values);
    for (const auto& [key, expected] : c.lookups) {
        SCOPED_TRACE(key);
        EXPECT_EQ(lookup(file, "S", key), expected);
    }
}

TEST_F(ConfFileTest, EntriesValuesAndQuotes) {
    // Highlights from these cases: outer quotes are removed only when the value both starts and
    // ends with one. An empty value stores nothing and leaves an earlier value alone, while a pair
    // of quotes stores an empty string. Only a leading semicolon starts a comment. Keys merge
    // regardless of case, so "K " replaces the value of "k" but keeps k's first place.
    const std::vector<ContentCase> cases = {
        {"empty value stores nothing", "[S]\nkey=\nkey2 =  \t\n", {}, {{"key", std::nullopt}}},
        {"two quotes give an empty value", "[S]\nkey=\"\"\n", {""}, {{"key", ""}}},
        {"quotes keep blanks", "[S]\nk = \"  a  b \" \n", {"  a  b "}, {{"k", "  a  b "}}},
        {"opening quote only", "[S]\nk=\"open\n", {"\"open"}, {}},
        {"closing quote only", "[S]\nk=close\"\n", {"close\""}, {}},
        {"lone quote", "[S]\nk=\"\n", {"\""}, {}},
        {"three quotes", "[S]\nk=\"\"\"\n", {"\""}, {}},
        {"inner quotes stay", "[S]\nk=\"a\\\"b\"\n", {"a\\\"b"}, {}},
        {"single quotes stay", "[S]\nk='x'\n", {"'x'"}, {}},
        {"value holds =", "[S]\na=b=c\n", {"b=c"}, {{"a", "b=c"}, {"a=b", std::nullopt}}},
        {"no inline comment", "[S]\nkey=value ; note # more\n", {"value ; note # more"}, {}},
        {"hash starts no comment",
         "[S]\n# a=b\n# just text\n",
         {"b"},
         {{"# a", "b"}, {"a", std::nullopt}}},
        {"semicolon comment", "[S]\n; k=v\n  ;x=y\n", {}, {{"k", std::nullopt}}},
        {"whitespace around key and value",
         "[S]\n \t key one \t=\t value one \t\n",
         {"value one"},
         {{"key one", "value one"}, {"keyone", std::nullopt}}},
        {"empty key", "[S]\n=v\n  = w\n", {}, {}},
        {"line without =", "[S]\njust words\n\n   \n", {}, {}},
        {"entries before any section", "k=v\n[S]\nj=w\n", {"w"}, {{"k", std::nullopt}}},
        {"repeated key keeps first place and last value",
         "[S]\nk=1\nx=2\nK =3\n",
         {"3", "2"},
         {{"k", "3"}}},
        {"empty value keeps earlier value", "[S]\nk=1\nk=\n", {"1"}, {{"k", "1"}}},
        {"repeated key with empty quotes", "[S]\nk=1\nk=\"\"\n", {""}, {{"k", ""}}},
        {"UTF-8 passes through",
         "[S]\nn\xC3\xA4me=v\xC3\xA4rde\n",
         {"v\xC3\xA4rde"},
         {{"n\xC3\xA4me", "v\xC3\xA4rde"}}},
        {"last line without terminator", "[S]\nk=v", {"v"}, {}},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfPtr file = load(c.text);
        checkContent(file.get(), c);
    }
}

TEST_F(ConfFileTest, SectionsMergeAndContinue) {
    // Text after a closing bracket is ignored. An empty or blank header and an unclosed
    // "[Broken=6" line leave the current section in force. The broken line is dropped entirely, so
    // f=7 still lands in Paths. The first line comes before any section and is dropped.
    ConfPtr file = load("k0=ignored\n"
                        "[ Paths ]\n"
                        "a=1\n"
                        "[Other] trailing=ignored\n"
                        "b=2\n"
                        "[paths]\n"
                        "c=3\n"
                        "[]\n"
                        "d=4\n"
                        "[ \t ]\n"
                        "e=5\n"
                        "[Broken=6\n"
                        "f=7\n");
    // Paths collects values from three headers spelt differently, and each later header continues
    // the same section.
    EXPECT_EQ(valuesOf(file.get(), "Paths"), (std::vector<std::string>{"1", "3", "4", "5", "7"}));
    EXPECT_EQ(valuesOf(file.get(), "Other"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(lookup(file.get(), "Other", "trailing"), std::nullopt);
    EXPECT_EQ(lookup(file.get(), "Paths", "[Broken"), std::nullopt);
    EXPECT_EQ(conf_getEntryCount(file.get(), "Broken=6"), 0);
    EXPECT_EQ(conf_getEntryCount(file.get(), "Broken"), 0);
    EXPECT_EQ(conf_getEntryCount(file.get(), ""), 0);
}

TEST_F(ConfFileTest, NamesIgnoreCaseAndOuterWhitespace) {
    ConfPtr file = load("[Paths]\nSome Key=v\n[Two  Words]\nx=1\n");
    struct Case {
        const char* section;
        const char* key;
        bool found;
    };
    // Only the outer blanks and the letter case of a name are ignored. A change in the inner
    // spaces, such as one space against two, makes it a different name.
    const std::vector<Case> cases = {
        {"Paths", "Some Key", true},        {" paths ", "some key", true},
        {"PATHS\t", "\tSOME KEY \t", true}, {"Paths", "SomeKey", false},
        {"Paths", "Some  Key", false},      {"Paths", "Some Keys", false},
        {"Path", "Some Key", false},        {"Pathsx", "Some Key", false},
        {"two  words", "X", true},          {"Two Words", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(lookup(file.get(), c.section, c.key).has_value(), c.found);
    }
}

TEST_F(ConfFileTest, LineEndings) {
    const std::vector<std::pair<const char*, std::string>> endings = {
        {"LF", "\n"},        {"CR", "\r"},      {"CR LF", "\r\n"}, {"LF CR", "\n\r"},
        {"NUL", "\0"s},      {"LF LF", "\n\n"}, {"CR CR", "\r\r"}, {"CR LF CR LF", "\r\n\r\n"},
        {"NUL LF", "\0\n"s},
    };
    for (const auto& [name, eol] : endings) {
        SCOPED_TRACE(name);
        // Each line ending is placed between the three lines, and the last line has none, so the
        // final entry must also be taken at end of file.
        ConfPtr file = load("[S]" + eol + "a=1" + eol + "b=2" + eol + "c=3");
        checkContent(file.get(), {name, "", {"1", "2", "3"}, {{"a", "1"}, {"c", "3"}}});
    }
    // A NUL byte ends the line, so the rest of it is a line of its own.
    ConfPtr file = load("[S]\nk=v\0w=x\n"s);
    checkContent(file.get(), {"NUL inside", "", {"v", "x"}, {{"k", "v"}, {"w", "x"}}});
}

TEST_F(ConfFileTest, LongLinesAndChunkBoundaries) {
    const std::string longValue(1000, 'x');
    {
        // A value of 1000 characters must come through whole, and the next line must still be read
        // as its own entry.
        ConfPtr file = load("[S]\nk=" + longValue + "\nnext=1\n");
        checkContent(file.get(), {"1000 characters", "", {longValue, "1"}, {}});
    }
    {
        const std::string longKey(5000, 'k');
        const std::string hugeValue(70000, 'v');
        // A 5000-byte key and a 70000-byte value with no final line ending must both survive the
        // load.
        ConfPtr file = load("[S]\n" + longKey + "=" + hugeValue);
        EXPECT_EQ(lookup(file.get(), "S", longKey.c_str()), hugeValue);
    }
    // Files are read in chunks of 2084 bytes: put every line ending across a chunk boundary.
    const std::vector<std::string> endings = {"\n", "\r", "\r\n", "\n\r", "\0"s};
    for (const std::string& eol : endings) {
        for (size_t endOffset : {2082u, 2083u, 2084u}) {
            SCOPED_TRACE(std::to_string(eol.size()) + " byte ending at " +
                         std::to_string(endOffset));
            std::string head = "[S]\nk=";
            // The value length is endOffset minus the 6 bytes of head, so the ending starts at
            // byte endOffset. For example, at 2083 a two-byte ending fills bytes 2083 and 2084,
            // which falls on both sides of the 2084-byte chunk boundary.
            std::string value(endOffset - head.size(), 'a');
            ConfPtr file = load(head + value + eol + "b=2" + eol);
            checkContent(file.get(), {"boundary", "", {value, "2"}, {}});
        }
    }
}

TEST_F(ConfFileTest, NumberedLinesJoin) {
    // Used by the last case below to check that a base name of 1000 characters still joins.
    const std::string longBase(1000, 'B');
    // A run starts at an entry named "<base> Line1". Following "Line<n>" entries are added to it
    // whatever their base or number, and any other entry ends the run. A Line1 that stands alone
    // takes the base name, and a later line that stands alone keeps its own name. In the merge
    // case, the repeated "A Line1" replaces a with c in its first place, so the run joins to "cb".
    const std::vector<ContentCase> cases = {
        {"run joins",
         "[S]\nText Line1=ab\nText Line2=cd\nOther=x\n",
         {"abcd", "x"},
         {{"Text", "abcd"}, {"Text Line1", std::nullopt}, {"Other", "x"}}},
        {"later line alone stays",
         "[S]\nText Line2=cd\n",
         {"cd"},
         {{"Text Line2", "cd"}, {"Text", std::nullopt}}},
        {"first line alone is renamed", "[S]\nText Line1=ab\n", {"ab"}, {{"Text", "ab"}}},
        {"order and base names of followers do not matter",
         "[S]\nA Line1=a\nB Line3=b\nC Line2=c\nD Line0=d\n",
         {"abcd"},
         {{"A", "abcd"}, {"B", std::nullopt}}},
        {"Line1 starts the next run",
         "[S]\nA Line1=a\nA Line2=b\nB Line1=c\nB Line2=d\n",
         {"ab", "cd"},
         {{"A", "ab"}, {"B", "cd"}}},
        {"plain entry ends a run",
         "[S]\nA Line1=a\nX=x\nA Line2=b\n",
         {"a", "x", "b"},
         {{"A", "a"}, {"A Line2", "b"}}},
        {"joined entry is not merged",
         "[S]\nA=first\nA Line1=x\nA Line2=y\n",
         {"first", "xy"},
         {{"A", "first"}}},
        {"marker is case-sensitive",
         "[S]\nA line1=a\nA line2=b\n",
         {"a", "b"},
         {{"A line1", "a"}, {"A", std::nullopt}}},
        {"not numbered",
         "[S]\nA Line=1\nA Line1x=2\nA Line 1=3\nALine1=4\nA Line-1=5\nA Line+1=6\n",
         {"1", "2", "3", "4", "5", "6"},
         {{"A", std::nullopt}, {"ALine1", "4"}}},
        {"number overflow is not numbered",
         "[S]\nA Line1=a\nA Line99999999999999999999=b\n",
         {"a", "b"},
         {{"A", "a"}, {"A Line99999999999999999999", "b"}}},
        {"leading zeros", "[S]\nA Line01=a\nA Line002=b\n", {"ab"}, {{"A", "ab"}}},
        {"base keeps its inner spaces",
         "[S]\nMy Path Line1=/a\nMy Path Line2=/b\n",
         {"/a/b"},
         {{"My Path", "/a/b"}}},
        {"quotes removed per line",
         "[S]\nA Line1=\" a\"\nA Line2=\"b \"\n",
         {" ab "},
         {{"A", " ab "}}},
        {"merged line keeps its place in the run",
         "[S]\nA Line1=a\nA Line2=b\nA Line1=c\n",
         {"cb"},
         {{"A", "cb"}}},
        {"long base name",
         "[S]\n" + longBase + " Line1=a\n" + longBase + " Line2=b\n",
         {"ab"},
         {{longBase.c_str(), "ab"}}},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfPtr file = load(c.text);
        checkContent(file.get(), c);
    }
}

TEST_F(ConfFileTest, NumberedLinesJoinWithinEachSection) {
    ConfPtr file = load("[S]\nA Line1=a\n[T]\nA Line2=b\n[S]\nA Line2=c\n");
    // The reopened section continues, so its lines join across the other section.
    EXPECT_EQ(valuesOf(file.get(), "S"), (std::vector<std::string>{"ac"}));
    // A Line2 alone in T is not joined to anything, because runs stay inside their own section.
    EXPECT_EQ(lookup(file.get(), "T", "A Line2"), "b");
}

// Joined names keep what precedes " Line", blanks included; a lookup still answers with the
// first entry whose name matches, as a walk over the entries in order would.
TEST_F(ConfFileTest, JoinedNamesAndFirstMatch) {
    // "X  Line1" keeps "X " as its name, with one trailing blank, and "X\t Line1" keeps "X\t". The
    // lookups pin down which of the two entries answers for each spelling of the query.
    const std::vector<ContentCase> cases = {
        {"joined name with a trailing blank comes first",
         "[S]\nX  Line1=joined\nX=plain\n",
         {"joined", "plain"},
         {{"X", "joined"}, {"x ", "joined"}, {"X\t", "plain"}, {" X  ", "joined"}}},
        {"plain name comes first",
         "[S]\nX=plain\nX  Line1=joined\n",
         {"plain", "joined"},
         {{"X", "plain"}, {"X\t", "plain"}, {"X ", "plain"}}},
        {"two joined names differing in their trailing blank",
         "[S]\nX\t Line1=tab\nX  Line1=space\n",
         {"tab", "space"},
         {{"X", "tab"}, {"X\t", "tab"}, {"X ", "space"}, {"X  ", "space"}}},
    };
    for (const ContentCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfPtr file = load(c.text);
        checkContent(file.get(), c);
    }
}

// Thousands of keys in reopened sections, each spelt with varying case and outer blanks, against a
// plain model: a new name is appended, a repeated one keeps its place and takes the last value.
TEST_F(ConfFileTest, ManyKeysMergeLikeTheModel) {
    // The fixed seed makes the generated text, and every spelling used in the lookups, the same on
    // every run.
    std::mt19937 random(12345);
    // Turns each letter to upper case with a one-in-two chance, then adds one of four blank
    // padding strings before and one after. For example, "key7" might become " \tKeY7".
    auto spell = [&random](std::string name) {
        for (char& c : name) {
            if (random() % 2 != 0) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        static const char* const blanks[] = {"", " ", "\t", " \t "};
        return blanks[random() % 4] + name + blanks[random() % 4];
    };
    struct Section {
        std::vector<std::string> order; // folded names in first-seen order
        std::map<std::string, std::string> values;
    };
    std::map<std::string, Section> model;
    std::string text;
    std::string current;
    // 20000 lines with a new header every 500 lines give 40 headers spread over sec0 to sec6. Most
    // sections are therefore reopened many times.
    for (int line = 0; line < 20000; line++) {
        if (line % 500 == 0) {
            current = "sec" + std::to_string(random() % 7);
            text += "[" + spell(current) + "]\n";
        }
        // Keys are drawn from key0 to key2999, so duplicates are common. The model stores them in
        // lower case, since that is how they are spelt before spell changes them.
        const std::string key = "key" + std::to_string(random() % 3000);
        const std::string value = "v" + std::to_string(line);
        text += spell(key) + "=" + value + "\n";
        Section& section = model[current];
        // The model keeps the first place of a key and the last value it was given, the same merge
        // rule the parser is expected to follow.
        if (section.values.count(key) == 0) {
            section.order.push_back(key);
        }
        section.values[key] = value;
    }
    ConfPtr file = load(text);
    for (const auto& [name, section] : model) {
        SCOPED_TRACE(name);
        std::vector<std::string> expected;
        for (const std::string& key : section.order) {
            expected.push_back(section.values.at(key));
        }
        // ASSERT stops at the first section whose order differs, so one bug does not produce
        // thousands of lookup failures. Every call to spell gives a new random spelling of the
        // same name.
        ASSERT_EQ(valuesOf(file.get(), spell(name).c_str()), expected);
        for (const std::string& key : section.order) {
            EXPECT_EQ(lookup(file.get(), spell(name).c_str(), spell(key).c_str()),
                      section.values.at(key))
                << key;
        }
        // key3000 lies outside the range of generated keys, so it must be absent. sec7 below lies
        // outside the range of sections for the same reason.
        EXPECT_EQ(lookup(file.get(), name.c_str(), "key3000"), std::nullopt);
    }
    EXPECT_EQ(conf_getEntryCount(file.get(), "sec7"), 0);
}

TEST_F(ConfFileTest, UnsignedNumbers) {
    struct Case {
        std::string value;
        int result;
        uint32_t number;
    };
    // Quotes are removed first, and blanks inside them are then allowed around the digits. One
    // leading plus is accepted, but a minus never is, not even for -0. 4294967295 is the largest
    // accepted value, and one more is an error. A value that is empty or blank after the quotes
    // are removed is treated as not found, giving 0.
    const std::vector<Case> cases = {
        {"\" 42 \"", 1, 42},
        {"\"\t42\t\"", 1, 42},
        {"+7", 1, 7},
        {"0", 1, 0},
        {"+0", 1, 0},
        {"007", 1, 7},
        {"4294967295", 1, 4294967295u},
        {"429496729", 1, 429496729u},
        {"4294967296", CONF_ERR_NOT_UINT32, 0},
        {"4294967300", CONF_ERR_NOT_UINT32, 0},
        {"99999999999999999999", CONF_ERR_NOT_UINT32, 0},
        {"-1", CONF_ERR_NOT_UINT32, 0},
        {"-0", CONF_ERR_NOT_UINT32, 0},
        {"4 2", CONF_ERR_NOT_UINT32, 0},
        {"- 4", CONF_ERR_NOT_UINT32, 0},
        {"+ 4", CONF_ERR_NOT_UINT32, 0},
        {"+-1", CONF_ERR_NOT_UINT32, 0},
        {"++1", CONF_ERR_NOT_UINT32, 0},
        {"+", CONF_ERR_NOT_UINT32, 0},
        {"-", CONF_ERR_NOT_UINT32, 0},
        {"0x10", CONF_ERR_NOT_UINT32, 0},
        {"1e3", CONF_ERR_NOT_UINT32, 0},
        {"42abc", CONF_ERR_NOT_UINT32, 0},
        {"4.0", CONF_ERR_NOT_UINT32, 0},
        {"\"  \"", 0, 0},
        {"\"\"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ConfPtr file = load("[Shared]\nTimeout=" + c.value + "\n");
        // The sentinel shows that the number is written only when the result is 1. Errors and
        // misses both leave it unchanged.
        uint32_t number = 12345;
        EXPECT_EQ(conf_getUInt32(file.get(), "Shared", "Timeout", &number), c.result);
        EXPECT_EQ(number, c.result == 1 ? c.number : 12345u);
    }
    ConfPtr file = load("[Shared]\nTimeout=5\n");
    uint32_t number = 12345;
    // A missing key and a missing section both return 0 and leave the number unchanged.
    EXPECT_EQ(conf_getUInt32(file.get(), "Shared", "Other", &number), 0);
    EXPECT_EQ(conf_getUInt32(file.get(), "Missing", "Timeout", &number), 0);
    EXPECT_EQ(number, 12345u);
}

TEST_F(ConfFileTest, PositionsAndMissingNames) {
    ConfPtr file = load("[S]\na=1\nb=2\n");
    // Zero, negative positions, a position one past the two entries, and the int extremes must all
    // fail without touching the value.
    for (int position : {0, -1, 3, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(position);
        const char* value = "untouched";
        EXPECT_EQ(conf_getValueAt(file.get(), "S", position, &value), 0);
        EXPECT_STREQ(value, "untouched");
    }
    const char* value = "untouched";
    EXPECT_EQ(conf_getValueAt(file.get(), "Missing", 1, &value), 0);
    EXPECT_STREQ(value, "untouched");
    // The same value pointer is reused. It still holds "untouched" here and is overwritten only by
    // this successful call.
    EXPECT_EQ(conf_getValueAt(file.get(), "S", 2, &value), 1);
    EXPECT_STREQ(value, "2");

    EXPECT_EQ(conf_getEntryCount(file.get(), "Missing"), 0);
    // A null section name or a null handle counts as zero entries instead of an error code.
    EXPECT_EQ(conf_getEntryCount(file.get(), nullptr), 0);
    EXPECT_EQ(conf_getEntryCount(nullptr, "S"), 0);
    EXPECT_EQ(lookup(file.get(), "Missing", "a"), std::nullopt);
    EXPECT_EQ(lookup(file.get(), nullptr, "a"), std::nullopt);
    EXPECT_EQ(lookup(file.get(), "S", nullptr), std::nullopt);
    EXPECT_EQ(lookup(nullptr, "S", "a"), std::nullopt);
}

TEST_F(ConfFileTest, KeysByPosition) {
    // A repeated key keeps its first place; the key is given as the file spelt it first.
    ConfPtr file = load("[S]\n  First = 1\nsecond=2\nfirst=3\n");
    const char* key = "untouched";
    // The first spelling, "  First ", is returned with its outer blanks removed. The later "first"
    // line changes only the value.
    EXPECT_EQ(conf_getKeyAt(file.get(), "S", 1, &key), 1);
    EXPECT_STREQ(key, "First");
    EXPECT_EQ(conf_getKeyAt(file.get(), "S", 2, &key), 1);
    EXPECT_STREQ(key, "second");
    key = "untouched";
    for (int position : {0, 3}) {
        EXPECT_EQ(conf_getKeyAt(file.get(), "S", position, &key), 0);
        EXPECT_STREQ(key, "untouched");
    }
    EXPECT_EQ(conf_getKeyAt(file.get(), "Missing", 1, &key), 0);
}

TEST_F(ConfFileTest, LoadingAgainReplacesEverything) {
    ConfPtr file = makeConf();
    ASSERT_EQ(conf_loadFile(file.get(), write("one.ini", "[A]\nk=1\n[B]\nk=2\n").c_str()), CONF_OK);
    EXPECT_EQ(lookup(file.get(), "B", "k"), "2"); // remembered as the last section found
    ASSERT_EQ(conf_loadFile(file.get(), write("two.ini", "[A]\nk=3\n").c_str()), CONF_OK);
    EXPECT_EQ(valuesOf(file.get(), "A"), (std::vector<std::string>{"3"}));
    // The second load drops section B completely instead of merging into the earlier contents.
    EXPECT_EQ(conf_getEntryCount(file.get(), "B"), 0);
}

TEST(ConfCreate, FlagsAndDestroy) {
    // Any flags other than CONF_FLAGS_DEFAULT, including 1 and -1, make creation fail with null.
    EXPECT_EQ(conf_create(1), nullptr);
    EXPECT_EQ(conf_create(-1), nullptr);
    ConfFile* file = conf_create(CONF_FLAGS_DEFAULT);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(conf_getEntryCount(file, "S"), 0);
    conf_destroy(file);
    // Destroying a null handle must be accepted without crashing.
    conf_destroy(nullptr);
}

// Hands out lines from memory, honouring the reader contract, and records each capacity asked.
struct MemoryReader {
    // Each string is one line without its terminator. line is the index of the current line, and
    // offset is how many of its bytes have already been handed out.
    std::vector<std::string> lines;
    size_t line = 0;
    size_t offset = 0;
    // Compared with the zero-based line index, so 3 fails on the fourth line.
    int failAtLine = -1; // result -77 when this line is reached
    std::vector<size_t> capacities;
    // Counts finished lines and is reported as the line number. Before the first line is finished
    // the number reported is 0.
    int completed = 0;

    // Hands out up to capacity bytes of the current line per call. The buffer must hold capacity
    // plus one bytes for the terminator, which OneShot's snprintf with capacity + 1 also assumes.
    static int read(void* context, char* buffer, size_t capacity, int* endOfInput,
                    int* lineComplete, int* lineNumber) {
        auto* self = static_cast<MemoryReader*>(context);
        self->capacities.push_back(capacity);
        *lineNumber = self->completed;
        *endOfInput = 0;
        *lineComplete = 0;
        // Leaves an empty string in the buffer on the failure and end-of-input paths, so the
        // parser never sees stale text there.
        buffer[0] = '\0';
        if (static_cast<int>(self->line) == self->failAtLine) {
            return -77;
        }
        // Once every line has been handed out, each call reports end of input with no text.
        if (self->line == self->lines.size()) {
            *endOfInput = 1;
            return 0;
        }
        const std::string& text = self->lines[self->line];
        size_t remaining = text.size() - self->offset;
        // For example, the 602-byte line "k=" plus 600 characters is handed out as 255, then 256,
        // then the remaining 91 bytes as the parser grows its buffer.
        size_t count = std::min(capacity, remaining);
        std::memcpy(buffer, text.data() + self->offset, count);
        buffer[count] = '\0';
        self->offset += count;
        // The terminator directly after the stored bytes is consumed in the same call.
        *lineComplete = remaining <= capacity ? 1 : 0;
        if (*lineComplete) {
            self->line++;
            self->offset = 0;
            *lineNumber = ++self->completed;
        }
        return 0;
    }
};

TEST(ConfParse, CustomReaderGrowsTheLineBuffer) {
    const std::string longValue(600, 'z');
    MemoryReader reader;
    // The second line needs the buffer to grow. The empty line must be skipped without failing.
    // The "exact" line is 6 + 249 = 255 bytes, which matches the first capacity exactly.
    reader.lines = {"[S]", "k=" + longValue, "", "exact=" + std::string(249, 'e'), "x=1"};
    ConfPtr file = makeConf();
    ASSERT_EQ(conf_parse(file.get(), &MemoryReader::read, &reader), CONF_OK);
    EXPECT_EQ(valuesOf(file.get(), "S"),
              (std::vector<std::string>{longValue, std::string(249, 'e'), "1"}));
    // 255 bytes first, then the line buffer doubles: 256 more, then 512 more.
    ASSERT_GE(reader.capacities.size(), 4u);
    // The first request of 255 bytes serves "[S]". The next three serve the long line in pieces of
    // 255, 256 and 512, and only the last of these completes it.
    EXPECT_EQ(reader.capacities[0], 255u);
    EXPECT_EQ(reader.capacities[1], 255u);
    EXPECT_EQ(reader.capacities[2], 256u);
    EXPECT_EQ(reader.capacities[3], 512u);
}

TEST(ConfParse, ReaderFailureKeepsEntriesUnjoined) {
    MemoryReader reader;
    reader.lines = {"[S]", "A Line1=a", "A Line2=b", "after=1"};
    // The failure comes when the fourth line is requested. By then both numbered lines have been
    // read, but the run was never finished.
    reader.failAtLine = 3;
    ConfPtr file = makeConf();
    EXPECT_EQ(conf_parse(file.get(), &MemoryReader::read, &reader), -77);
    // The expected values show that the numbered lines are joined only after input ends normally.
    // After a failure they stay as two separate entries, and the reader's own code -77 is
    // returned.
    EXPECT_EQ(valuesOf(file.get(), "S"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lookup(file.get(), "S", "A Line1"), "a");
    EXPECT_EQ(lookup(file.get(), "S", "A"), std::nullopt);
}

TEST(ConfParse, TextDeliveredWithEndOfInputIsTheLastLine) {
    struct OneShot {
        bool done = false;
        static int read(void* context, char* buffer, size_t capacity, int* endOfInput,
                        int* lineComplete, int* lineNumber) {
            auto* self = static_cast<OneShot*>(context);
            const char* text = self->done ? "" : "[S]";
            if (!self->done) {
                // The first call delivers "[S]" as a complete line and does not yet signal end of
                // input.
                std::snprintf(buffer, capacity + 1, "%s", text);
                *lineComplete = 1;
                *endOfInput = 0;
            } else {
                // The second call delivers "k=v" as an unfinished line together with end of input.
                // The parser must still store it as the final line.
                std::snprintf(buffer, capacity + 1, "%s", "k=v");
                *lineComplete = 0;
                *endOfInput = 1;
            }
            *lineNumber = 1;
            self->done = true;
            return 0;
        }
    } reader;
    ConfPtr file = makeConf();
    ASSERT_EQ(conf_parse(file.get(), &OneShot::read, &reader), CONF_OK);
    EXPECT_EQ(lookup(file.get(), "S", "k"), "v");
}

TEST(ConfParse, MissingArguments) {
    MemoryReader reader;
    ConfPtr file = makeConf();
    // Both a null handle and a null reader function are rejected before any read is attempted.
    EXPECT_EQ(conf_parse(nullptr, &MemoryReader::read, &reader), CONF_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(conf_parse(file.get(), nullptr, &reader), CONF_ERR_INVALID_ARGUMENT);
}

} // namespace
