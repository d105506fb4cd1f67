/*
 * Tests the tree operations CopyEntry, CopyDirectoryTree, ListTree, DeleteDirectoryTree and
 * DeleteDirectoryTreeAt against a fixture tree. The tree holds plain and hidden files, nested
 * directories, links into a sibling outside/ directory, a FIFO and a socket. Copies return a
 * CopyReport whose failures and skipped lists are checked alongside the resulting file system.
 * That file system is read back with std::filesystem listings, lstat and readlink, none of which
 * follow links. Race tests rename or swap entries from inside progress or listing callbacks, and
 * deep-tree tests lower RLIMIT_NOFILE to show that a walk holds few descriptors at once.
 */
#include "qx/dsc/osdep/DirectoryTree.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qx::dsc::osdep {
namespace {

using test::Ascii;
using test::Wide;

// Uses the stored size rather than a terminator, so embedded zero bytes are kept.
std::string Text(const NString& bytes) {
    return std::string(bytes.Data(), bytes.Size());
}

// readlink does not terminate its output, so the returned length bounds the string. A path that is
// missing or not a link reads as "<no link>", which no expected value matches.
std::string LinkText(const std::string& path) {
    char buffer[4096];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string("<no link>") : std::string(buffer, length);
}

// lstat reads a link's own mode, owner and times. On failure it records a test failure and returns
// a zeroed stat.
struct stat LinkStat(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Lowers a resource's soft limit for the lifetime of the object.
class ScopedLimit {
public:
    // Only rlim_cur changes and the hard limit is kept, so an unprivileged process may lower it.
    // The destructor restores the saved pair.
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        EXPECT_EQ(::getrlimit(resource_, &old_), 0);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(resource_, &lowered), 0);
    }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;
    ~ScopedLimit() { ::setrlimit(resource_, &old_); }

private:
    int resource_;
    rlimit old_{};
};

// One "path: reason" line per failure, used as a gtest message when a report is not complete.
std::string Describe(const CopyReport& report) {
    std::string text;
    for (const TreeProblem& problem : report.failures) {
        text += Ascii(problem.path) + ": " + Text(problem.reason) + "\n";
    }
    return text;
}

// A set makes the comparison independent of the order in which skipped paths were reported.
std::set<std::string> SkippedOf(const CopyReport& report) {
    std::set<std::string> paths;
    for (const WString& path : report.skipped) {
        paths.insert(Ascii(path));
    }
    return paths;
}

// tree/ holds plain and hidden files and directories, a relative link, an absolute link to a
// file outside, a link to a directory outside, a FIFO and a Unix socket; outside/ lies beside it.
class DirectoryTreeTest : public test::TemporaryDirectoryTest {
protected:
    // Directories are made before the files and links placed in them. The socket stays bound in
    // socket_ until TearDown.
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        for (const char* directory :
             {"tree", "tree/sub", "tree/sub/deeper", "tree/.hdir", "outside"}) {
            ASSERT_EQ(::mkdir(At(directory).c_str(), 0755), 0) << directory;
        }
        for (const char* file : {"tree/a", "tree/.hidden", "tree/sub/f", "tree/sub/deeper/g",
                                 "tree/.hdir/k", "outside/o"}) {
            WriteFile(At(file), std::string("content of ") + file);
        }
        ASSERT_EQ(::symlink("sub/f", At("tree/rel").c_str()), 0);
        ASSERT_EQ(::symlink(At("outside/o").c_str(), At("tree/abs").c_str()), 0);
        ASSERT_EQ(::symlink(At("outside").c_str(), At("tree/outdir").c_str()), 0);
        ASSERT_EQ(::mkfifo(At("tree/fifo").c_str(), 0600), 0);
        MakeSocket(At("tree/sock"));
    }
    // Closes the bound socket before the base class removes the directory that holds its file.
    void TearDown() override {
        if (socket_ >= 0) {
            ::close(socket_);
        }
        TemporaryDirectoryTest::TearDown();
    }

    // sun_path has a fixed size, so the path plus its terminator must fit; the memcpy copies the
    // terminator too. bind creates the socket file at the path.
    void MakeSocket(const std::string& path) {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    // Every path below `root` as the system lists it, links not followed; directories end in
    // "/", links in "@".
    static std::set<std::string> Listing(const std::string& root) {
        std::set<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // Drops the root and the "/" after it to get the relative name. The iterator does not
            // descend through directory links by default, so "outdir@" appears without outside/'s
            // content.
            std::string name = entry.path().string().substr(root.size() + 1);
            if (entry.is_symlink()) {
                name += "@";
            } else if (entry.is_directory()) {
                name += "/";
            }
            entries.insert(name);
        }
        return entries;
    }

    // What ListTree reports below `root`, in its order.
    static std::vector<std::pair<std::string, TreeEntry>> Listed(const WString& root) {
        std::vector<std::pair<std::string, TreeEntry>> entries;
        // Copies each reported entry together with its relative path text, keeping the order of
        // the callbacks.
        ListTree(root, [&](const TreeEntry& entry) {
            entries.emplace_back(Text(entry.relativePath), entry);
        });
        return entries;
    }

    int socket_ = -1;
};

// A complete copy of tree/ holds exactly these entries; the FIFO and socket are missing from it
// because the copy skips them.
const std::set<std::string> kTreeWithoutSpecialFiles = {
    "a",      ".hidden", "sub/", "sub/f", "sub/deeper/", "sub/deeper/g",
    ".hdir/", ".hdir/k", "rel@", "abs@",  "outdir@"};

TEST_F(DirectoryTreeTest, CopyTakesEveryEntryAndLeavesLinksAndSpecialFilesAlone) {
    const CopyReport report = CopyDirectoryTree(WideAt("tree"), WideAt("copy"));
    EXPECT_TRUE(report.Complete()) << Describe(report);
    // Skipped entries are reported by their full source path.
    EXPECT_EQ(SkippedOf(report), (std::set<std::string>{At("tree/fifo"), At("tree/sock")}))
        << "special files are listed, never opened";
    EXPECT_EQ(Listing(At("copy")), kTreeWithoutSpecialFiles);
    for (const char* file : {"a", ".hidden", "sub/f", "sub/deeper/g", ".hdir/k"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadFile(At(std::string("copy/") + file)),
                  std::string("content of tree/") + file);
    }
    // The links hold the same text; what they point to outside is neither read nor copied.
    EXPECT_EQ(LinkText(At("copy/rel")), "sub/f");
    EXPECT_EQ(LinkText(At("copy/abs")), At("outside/o"));
    EXPECT_EQ(LinkText(At("copy/outdir")), At("outside"));
    EXPECT_EQ(Listing(At("outside")), (std::set<std::string>{"o"}));
    // The source still has the two special files the copy left out.
    EXPECT_EQ(Listing(At("tree")).size(), kTreeWithoutSpecialFiles.size() + 2)
        << "the source is unchanged";
}

// Redundant and trailing slashes on either side make no difference: "tree//" is copied like "tree"
// into "copy".
TEST_F(DirectoryTreeTest, TrailingSlashesAreIgnored) {
    const CopyReport report = CopyEntry(WideAt("tree//"), WideAt("copy/"));
    EXPECT_TRUE(report.Complete()) << Describe(report);
    EXPECT_EQ(Listing(At("copy")), kTreeWithoutSpecialFiles);
}

// Covers set-user-id and read-only file modes and directory modes that forbid writing; the copy
// must still fill those directories.
TEST_F(DirectoryTreeTest, CopyKeepsModesAndTimes) {
    struct Case {
        const char* path;
        mode_t mode;
    };
    // Directories come last, after their entries, as their mode may forbid writing into them.
    const Case cases[] = {
        {"tree/a", 0640},       {"tree/sub/f", 0604},      {"tree/sub/deeper/g", 04755},
        {"tree/.hidden", 0400}, {"tree/sub/deeper", 0500}, {"tree/sub", 0751},
        {"tree/.hdir", 0700}};
    for (const Case& c : cases) {
        ASSERT_EQ(::chmod(At(c.path).c_str(), c.mode), 0) << c.path;
    }
    // Distinct times with nanoseconds; the directories' are set after their content is in place.
    std::map<std::string, timespec> modified;
    long nanoseconds = 123456789;
    for (const char* path : {"tree/a", "tree/sub/f", "tree/sub/deeper/g", "tree/rel",
                             "tree/sub/deeper", "tree/sub", "tree"}) {
        // Every entry gets its own time. Nanoseconds grow by 1111 per entry and the seconds add
        // nanoseconds % 1000: the first entry gets 1200000789 s and 123456789 ns, the second
        // 1200000900 s and 123457900 ns. AT_SYMLINK_NOFOLLOW sets tree/rel's own times.
        const timespec times[2] = {{1000000000, 1}, {1200000000 + nanoseconds % 1000, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, At(path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        modified[path] = times[1];
        nanoseconds += 1111;
    }

    const CopyReport report = CopyDirectoryTree(WideAt("tree"), WideAt("copy"));
    EXPECT_TRUE(report.Complete()) << Describe(report);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Adding 4 skips "tree" and leaves, for example, "/a", so the copy's path is "copy/a".
        const std::string copy = At(std::string("copy") + (c.path + 4));
        EXPECT_EQ(LinkStat(copy).st_mode & 07777, c.mode);
    }
    for (const auto& [path, time] : modified) {
        SCOPED_TRACE(path);
        const struct stat info = LinkStat(At("copy" + path.substr(4)));
        EXPECT_EQ(info.st_mtim.tv_sec, time.tv_sec);
        EXPECT_EQ(info.st_mtim.tv_nsec, time.tv_nsec);
        EXPECT_EQ(info.st_atim.tv_sec, 1000000000) << "the access time before the copy read it";
    }
}

// Owners are set with lchown so that tree/rel's own owner changes, not its target's.
TEST_F(DirectoryTreeTest, CopyKeepsOwnersUnderRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files away needs root";
    }
    struct Case {
        const char* path;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {{"tree/a", 12345, 23456},
                          {"tree/sub", 12346, 23457},
                          {"tree/rel", 12347, 23458},
                          {"tree/sub/deeper/g", 12348, 23459}};
    for (const Case& c : cases) {
        ASSERT_EQ(::lchown(At(c.path).c_str(), c.uid, c.gid), 0) << c.path;
    }
    // A chown by root clears set-user and set-group bits on this executable file, so the mode is
    // set after it.
    ASSERT_EQ(::chmod(At("tree/sub/deeper/g").c_str(), 06755), 0) << "after chown, which clears it";

    const CopyReport report = CopyDirectoryTree(WideAt("tree"), WideAt("copy"));
    EXPECT_TRUE(report.Complete()) << Describe(report);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const struct stat info = LinkStat(At(std::string("copy") + (c.path + 4)));
        EXPECT_EQ(info.st_uid, c.uid);
        EXPECT_EQ(info.st_gid, c.gid);
    }
    EXPECT_EQ(LinkStat(At("copy/sub/deeper/g")).st_mode & 07777, 06755u)
        << "set-id bits survive the chown of the copy";
}

// A link is copied as a link with the same text, whether its target is a file, a directory reached
// through a trailing "/", or nothing at all. A regular file keeps its mode 0640.
TEST_F(DirectoryTreeTest, CopyEntryOfOneFileOrLink) {
    ASSERT_EQ(::chmod(At("tree/a").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("no such target", At("tree/dangling").c_str()), 0);
    struct Case {
        const char* source;
        const char* destination;
        const char* content; // null: a link
        const char* linkText;
    };
    const Case cases[] = {
        {"tree/a", "file-copy", "content of tree/a", nullptr},
        {"tree/rel", "rel-copy", nullptr, "sub/f"},
        {"tree/outdir/", "outdir-copy", nullptr, nullptr}, // the link itself, despite the "/"
        {"tree/dangling", "dangling-copy", nullptr, "no such target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const CopyReport report = CopyEntry(WideAt(c.source), WideAt(c.destination));
        EXPECT_TRUE(report.Complete()) << Describe(report);
        EXPECT_TRUE(report.skipped.empty());
        const struct stat info = LinkStat(At(c.destination));
        if (c.content != nullptr) {
            EXPECT_TRUE(S_ISREG(info.st_mode));
            EXPECT_EQ(ReadFile(At(c.destination)), c.content);
            EXPECT_EQ(info.st_mode & 07777, 0640u);
        } else {
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            // For the outdir case the expected text is the absolute path of outside/, which is
            // only known at run time.
            const std::string expected =
                c.linkText != nullptr ? std::string(c.linkText) : At("outside");
            EXPECT_EQ(LinkText(At(c.destination)), expected);
        }
    }
    EXPECT_EQ(Listing(At("outside")), (std::set<std::string>{"o"}));
}

// Whether the files at `a` and `b` hold the same bytes, read a chunk at a time.
bool SameContent(const std::string& a, const std::string& b) {
    const int first = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int second = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = first >= 0 && second >= 0;
    std::vector<char> left(1 << 20);
    std::vector<char> right(1 << 20);
    // When the first file reaches its end, one byte is read from the second; the files match only
    // if that read also returns 0, so a longer second file counts as different. An open failure on
    // either side makes the result false.
    while (same) {
        const ssize_t count = ::read(first, left.data(), left.size());
        // Asks the second file for exactly as many bytes as the first gave, so the chunks line up.
        const ssize_t other = count > 0 ? ::read(second, right.data(), static_cast<size_t>(count))
                                        : ::read(second, right.data(), 1);
        same = count >= 0 && count == other &&
               std::memcmp(left.data(), right.data(), static_cast<size_t>(count)) == 0;
        if (count == 0) {
            break;
        }
    }
    ::close(first);
    ::close(second);
    return same;
}

TEST_F(DirectoryTreeTest, ASparseFileKeepsItsHoles) {
    // 64 MiB files with at most two 4 KiB data blocks. "holes only" has no data at all, and
    // "trailing hole" ends in a hole, so the copy must still come out 64 MiB long.
    constexpr off_t kSize = off_t{64} << 20;
    const std::string data(4096, 'x');
    struct Case {
        const char* name;
        std::vector<off_t> dataAt;
    };
    const Case cases[] = {
        {"middle and end", {kSize / 2, kSize - 4096}},
        {"trailing hole", {4096, kSize / 2}},
        {"holes only", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = At(std::string("sparse ") + c.name);
        const int descriptor = ::open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::ftruncate(descriptor, kSize), 0);
        for (const off_t at : c.dataAt) {
            ASSERT_EQ(::pwrite(descriptor, data.data(), data.size(), at),
                      static_cast<ssize_t>(data.size()));
        }
        ASSERT_EQ(::close(descriptor), 0);
        const struct stat sourceInfo = LinkStat(source);
        // st_blocks counts 512-byte units. A source using a quarter of its size or more shows that
        // this file system fills holes, so the test cannot tell.
        if (sourceInfo.st_blocks * 512 >= kSize / 4) {
            GTEST_SKIP() << "the temporary file system keeps no holes";
        }
        const std::string copy = source + " copy";
        const CopyReport report = CopyEntry(Wide(source), Wide(copy));
        EXPECT_TRUE(report.Complete()) << Describe(report);
        const struct stat copyInfo = LinkStat(copy);
        EXPECT_EQ(copyInfo.st_size, kSize);
        // The copy may take at most 1 MiB of blocks, far below the 64 MiB a hole-filling copy
        // would use.
        EXPECT_LE(copyInfo.st_blocks * 512, off_t{1} << 20) << copyInfo.st_blocks;
        EXPECT_TRUE(SameContent(source, copy));
    }
}

// Copying a FIFO or socket directly is still a complete copy: the source is listed as skipped and
// nothing is created.
TEST_F(DirectoryTreeTest, CopyEntryOfASpecialFileSkipsIt) {
    for (const char* source : {"tree/fifo", "tree/sock"}) {
        SCOPED_TRACE(source);
        const CopyReport report = CopyEntry(WideAt(source), WideAt("special-copy"));
        EXPECT_TRUE(report.Complete()) << Describe(report);
        ASSERT_EQ(report.skipped.size(), 1u);
        EXPECT_EQ(Ascii(report.skipped[0]), At(source));
        EXPECT_FALSE(Exists(At("special-copy")));
    }
}

// Each source kind meets each kind of existing destination and yields one failure at the source
// path with EEXIST's text. The file keeps its content, the link is not followed into outside/, and
// the directory stays empty.
TEST_F(DirectoryTreeTest, ExistingDestinationIsNeitherOverwrittenNorFollowed) {
    WriteFile(At("taken"), "keep me");
    ASSERT_EQ(::symlink(At("outside").c_str(), At("taken-link").c_str()), 0);
    ASSERT_EQ(::mkdir(At("taken-dir").c_str(), 0700), 0);
    for (const char* destination : {"taken", "taken-link", "taken-dir"}) {
        for (const char* source : {"tree", "tree/a", "tree/rel"}) {
            SCOPED_TRACE(std::string(source) + " -> " + destination);
            const CopyReport report = CopyEntry(WideAt(source), WideAt(destination));
            ASSERT_EQ(report.failures.size(), 1u) << Describe(report);
            EXPECT_EQ(Ascii(report.failures[0].path), At(source));
            EXPECT_EQ(Text(report.failures[0].reason), std::strerror(EEXIST));
        }
    }
    EXPECT_EQ(ReadFile(At("taken")), "keep me");
    EXPECT_EQ(LinkText(At("taken-link")), At("outside"));
    EXPECT_EQ(Listing(At("outside")), (std::set<std::string>{"o"}));
    EXPECT_TRUE(Listing(At("taken-dir")).empty());
}

// A missing source is reported at the source path. A missing destination parent is reported at the
// parent ("no/such"), not at the full destination.
TEST_F(DirectoryTreeTest, MissingSourceOrDestinationParentIsAFailure) {
    struct Case {
        const char* source;
        const char* destination;
        const char* reported;
    };
    const Case cases[] = {{"missing", "copy", "missing"},
                          {"no/such/dir", "copy", "no/such/dir"},
                          {"tree/a", "no/such/copy", "no/such"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const CopyReport report = CopyEntry(WideAt(c.source), WideAt(c.destination));
        ASSERT_EQ(report.failures.size(), 1u);
        EXPECT_EQ(Ascii(report.failures[0].path), At(c.reported));
        EXPECT_EQ(Text(report.failures[0].reason), std::strerror(ENOENT));
        EXPECT_FALSE(Exists(At(c.destination)));
    }
}

TEST_F(DirectoryTreeTest, AFailingFileIsListedAndTheOthersAreCopied) {
    // A file size limit makes writes fail with EFBIG even for root.
    WriteFile(At("tree/sub/big"), std::string(64 * 1024, 'x'));
    // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with EFBIG instead of the signal
    // ending the process. The old handler is put back after the limit is lifted.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    CopyReport report;
    {
        // 4096 bytes is more than every fixture file but far less than the 64 KiB of sub/big, so
        // only that file fails.
        ScopedLimit limit(RLIMIT_FSIZE, 4096);
        report = CopyDirectoryTree(WideAt("tree"), WideAt("copy"));
    }
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(report.failures.size(), 1u) << Describe(report);
    EXPECT_EQ(Ascii(report.failures[0].path), At("tree/sub/big"));
    EXPECT_EQ(Text(report.failures[0].reason), std::strerror(EFBIG));
    EXPECT_FALSE(report.Complete());
    // A partial copy does not pass for a backup of the file.
    EXPECT_EQ(Listing(At("copy")), kTreeWithoutSpecialFiles);
    EXPECT_EQ(ReadFile(At("copy/sub/deeper/g")), "content of tree/sub/deeper/g");
}

// Mode 0 makes a file and a directory unreadable for a non-root user, and each is reported once
// with EACCES. The directory's subtree is missing from the copy, as is the directory itself.
TEST_F(DirectoryTreeTest, UnreadableEntriesAreListedAndTheOthersAreCopied) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads everything";
    }
    ASSERT_EQ(::chmod(At("tree/a").c_str(), 0), 0);
    ASSERT_EQ(::chmod(At("tree/sub/deeper").c_str(), 0), 0);
    const CopyReport report = CopyDirectoryTree(WideAt("tree"), WideAt("copy"));
    std::set<std::string> failed;
    for (const TreeProblem& problem : report.failures) {
        failed.insert(Ascii(problem.path));
        EXPECT_EQ(Text(problem.reason), std::strerror(EACCES));
    }
    EXPECT_EQ(failed, (std::set<std::string>{At("tree/a"), At("tree/sub/deeper")}))
        << "the unreadable directory is one failure, its subtree left out";
    EXPECT_EQ(Listing(At("copy")), (std::set<std::string>{".hidden", "sub/", "sub/f", ".hdir/",
                                                          ".hdir/k", "rel@", "abs@", "outdir@"}));
}

TEST_F(DirectoryTreeTest, RelativePathsAreRefused) {
    // Relative and empty paths, "." and ".." components and "/" are all refused with
    // InvalidArgument. A relative path given to DeleteDirectoryTree gives NonexistentException
    // instead. Nothing is created or removed.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"CopyEntry source", [&] { (void)CopyEntry(WString(L"tree"), WideAt("copy")); }},
        {"CopyEntry destination", [&] { (void)CopyEntry(WideAt("tree"), WString(L"copy")); }},
        {"CopyDirectoryTree source",
         [&] { (void)CopyDirectoryTree(WString(L"tree"), WideAt("copy")); }},
        {"CopyDirectoryTree destination",
         [&] { (void)CopyDirectoryTree(WideAt("tree"), WString(L"")); }},
        {"ListTree", [&] { ListTree(WString(L"tree"), [](const TreeEntry&) {}); }},
        {"dot", [&] { (void)CopyEntry(WideAt("tree/."), WideAt("copy")); }},
        {"dot dot", [&] { (void)CopyEntry(WideAt("tree/sub/.."), WideAt("copy")); }},
        {"root", [&] { (void)CopyEntry(WString(L"/"), WideAt("copy")); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), exception::InvalidArgument);
    }
    EXPECT_THROW(DeleteDirectoryTree(WString(L"tree")), exception::NonexistentException);
    EXPECT_THROW(DeleteDirectoryTree(WideAt("tree/sub/..")), exception::InvalidArgument);
    EXPECT_FALSE(Exists(At("copy")));
    EXPECT_TRUE(Exists(At("tree/sub/f")));
}

TEST_F(DirectoryTreeTest, CopyDirectoryTreeWantsADirectoryItself) {
    // The source must itself be a directory: a link to one, with or without a trailing slash, a
    // file and a missing path all throw, and no destination is made.
    for (const char* source : {"tree/outdir", "tree/outdir/", "tree/a", "missing"}) {
        SCOPED_TRACE(source);
        EXPECT_THROW((void)CopyDirectoryTree(WideAt(source), WideAt("copy")),
                     exception::NonexistentException);
        EXPECT_FALSE(Exists(At("copy")));
    }
}

TEST_F(DirectoryTreeTest, ListTreeGivesKindsAndSizesParentsFirst) {
    const auto entries = Listed(WideAt("tree"));
    std::map<std::string, std::pair<TreeEntry::Kind, std::uint64_t>> found;
    std::vector<std::string> order;
    for (const auto& [path, entry] : entries) {
        found[path] = {entry.kind, entry.size};
        order.push_back(path);
    }
    using Kind = TreeEntry::Kind;
    // Sizes are what lstat gives. A file holds "content of tree/" plus its name, so "a" is 11 + 6
    // = 17 bytes. A link's size is the length of its text, 5 for "sub/f". Directories and special
    // files report 0, and directory paths end in "/".
    const std::map<std::string, std::pair<Kind, std::uint64_t>> expected = {
        {"a", {Kind::RegularFile, 17}},
        {".hidden", {Kind::RegularFile, 23}},
        {"sub/", {Kind::Directory, 0}},
        {"sub/f", {Kind::RegularFile, 21}},
        {"sub/deeper/", {Kind::Directory, 0}},
        {"sub/deeper/g", {Kind::RegularFile, 28}},
        {".hdir/", {Kind::Directory, 0}},
        {".hdir/k", {Kind::RegularFile, 23}},
        {"rel", {Kind::SymbolicLink, 5}},
        {"abs", {Kind::SymbolicLink, At("outside/o").size()}},
        {"outdir", {Kind::SymbolicLink, At("outside").size()}},
        {"fifo", {Kind::Other, 0}},
        {"sock", {Kind::Other, 0}},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(order.size(), expected.size()) << "each entry once";
    // The index of a path in the callback order, or the list's size when it never came.
    auto position = [&](const std::string& path) {
        return std::find(order.begin(), order.end(), path) - order.begin();
    };
    for (const auto& [child, parent] :
         std::vector<std::pair<std::string, std::string>>{{"sub/f", "sub/"},
                                                          {"sub/deeper/", "sub/"},
                                                          {"sub/deeper/g", "sub/deeper/"},
                                                          {".hdir/k", ".hdir/"}}) {
        SCOPED_TRACE(child);
        EXPECT_LT(position(parent), position(child));
    }
}

TEST_F(DirectoryTreeTest, ListTreeStopsWhenTheTreeIsMovedBelowIt) {
    // Moved while the walk is inside it, "sub" leads back up into outside/, not into tree/.
    std::vector<std::string> seen;
    try {
        // The callback runs while the walk is inside sub/deeper; the rename moves the very
        // directory the walk is in, so climbing back out leads into outside/.
        ListTree(WideAt("tree"), [&](const TreeEntry& entry) {
            seen.push_back(Text(entry.relativePath));
            if (seen.back() == "sub/deeper/g") {
                ASSERT_EQ(::rename(At("tree/sub").c_str(), At("outside/sub").c_str()), 0);
            }
        });
        ADD_FAILURE() << "no exception";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.osError(), ESTALE);
        // Named as the walk has it: from the moved "sub" it could not go back up into tree/.
        EXPECT_STREQ(error.call(), "openat");
        EXPECT_STREQ(error.path().Data(), "sub/..");
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "sub/deeper/g"), seen.end());
}

TEST_F(DirectoryTreeTest, ListTreeWantsADirectory) {
    // The root must be a directory itself: a link to one, a file and a missing path all throw
    // NonexistentException.
    for (const char* root : {"tree/outdir", "tree/a", "missing"}) {
        SCOPED_TRACE(root);
        EXPECT_THROW(ListTree(WideAt(root), [](const TreeEntry&) {}),
                     exception::NonexistentException);
    }
}

// Links in the tree are removed as links; the file and directory they point to in outside/ stay.
TEST_F(DirectoryTreeTest, DeleteRemovesEverythingButWhatLinksPointTo) {
    DeleteDirectoryTree(WideAt("tree/"));
    EXPECT_FALSE(Exists(At("tree")));
    EXPECT_EQ(Listing(At("outside")), (std::set<std::string>{"o"}));
    EXPECT_EQ(ReadFile(At("outside/o")), "content of outside/o");
}

TEST_F(DirectoryTreeTest, DeleteOfALinkToADirectoryRemovesOnlyTheLink) {
    // Each pass recreates the link if the previous pass removed it, and one or more trailing
    // slashes still remove only the link.
    for (const char* given : {"tree/outdir", "tree/outdir/", "tree/outdir//"}) {
        SCOPED_TRACE(given);
        ASSERT_TRUE(Exists(At("tree/outdir")) ||
                    ::symlink(At("outside").c_str(), At("tree/outdir").c_str()) == 0);
        DeleteDirectoryTree(WideAt(given));
        EXPECT_FALSE(Exists(At("tree/outdir")));
        EXPECT_EQ(ReadFile(At("outside/o")), "content of outside/o");
    }
}

TEST_F(DirectoryTreeTest, DeleteRefusesWhatIsNoDirectory) {
    // Paths that are missing or are no directory throw NonexistentException, and the file and FIFO
    // are left in place.
    for (const char* path : {"missing", "tree/a", "tree/fifo", "no/such/dir"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(DeleteDirectoryTree(WideAt(path)), exception::NonexistentException);
    }
    EXPECT_TRUE(Exists(At("tree/a")));
    EXPECT_TRUE(Exists(At("tree/fifo")));
}

// From a directory descriptor: a parent path swapped for a link afterwards changes nothing, and
// only one plain component is taken.
TEST_F(DirectoryTreeTest, DeleteAtWorksFromTheParentsDescriptor) {
    // The parent is opened before the rename, so its descriptor still reaches moved/ while the
    // path "tree" now leads through a link to outside/. Names that are empty, "." or "..", contain
    // a slash, or are "/" are refused.
    const int parent = ::open(At("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ASSERT_EQ(::rename(At("tree").c_str(), At("moved").c_str()), 0);
    ASSERT_EQ(::symlink(At("outside").c_str(), At("tree").c_str()), 0);
    for (const char* name : {"", ".", "..", "sub/deeper", "/"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(DeleteDirectoryTreeAt(parent, name), exception::InvalidArgument);
    }
    EXPECT_THROW(DeleteDirectoryTreeAt(parent, "missing"), exception::NonexistentException);
    DeleteDirectoryTreeAt(parent, "outdir");
    EXPECT_FALSE(Exists(At("moved/outdir")));
    EXPECT_EQ(ReadFile(At("outside/o")), "content of outside/o");
    DeleteDirectoryTreeAt(parent, "sub");
    EXPECT_FALSE(Exists(At("moved/sub")));
    EXPECT_TRUE(Exists(At("moved/a")));
    EXPECT_EQ(Listing(At("outside")), (std::set<std::string>{"o"}));
    ::close(parent);
}

// Without write permission on sub/deeper, a non-root user cannot unlink g. The delete removes
// everything else, then throws one PosixError naming unlinkat and the path that was given.
TEST_F(DirectoryTreeTest, DeleteGoesOnPastAFailureAndReportsIt) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may unlink in any directory";
    }
    ASSERT_EQ(::chmod(At("tree/sub/deeper").c_str(), 0500), 0);
    try {
        DeleteDirectoryTree(WideAt("tree"));
        ADD_FAILURE() << "no exception";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.osError(), EACCES);
        EXPECT_STREQ(error.call(), "unlinkat");
        EXPECT_STREQ(error.path().Data(), "tree");
    }
    // sub and sub/deeper remain because they are not empty.
    EXPECT_EQ(Listing(At("tree")), (std::set<std::string>{"sub/", "sub/deeper/", "sub/deeper/g"}))
        << "everything else is gone";
}

// A chain of `depth` directories named "d" below `root`, with the file "f" at the bottom; made
// and checked on descriptors, as the paths are far longer than PATH_MAX.
void MakeDeepTree(const std::string& root, int depth) {
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(current, 0);
    // The parent is closed after the child is opened, so at most two descriptors are held at any
    // time.
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(current, "d", 0700), 0) << level;
        const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        ASSERT_GE(next, 0) << level;
        current = next;
    }
    const int file = ::openat(current, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ::close(current);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "bottom", 6), 6);
    ::close(file);
}

// The content of "f" at the bottom of a chain of `depth` directories "d", or "" when the chain
// is broken.
std::string ReadDeepTree(const std::string& root, int depth) {
    int current = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && current >= 0; ++level) {
        // O_NOFOLLOW makes a link anywhere in the chain break it, so a copy that turned a
        // directory into a link reads as "".
        const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
    }
    if (current < 0) {
        return "";
    }
    const int file = ::openat(current, "f", O_RDONLY | O_CLOEXEC);
    ::close(current);
    char buffer[16] = {};
    const ssize_t length = file < 0 ? -1 : ::read(file, buffer, sizeof buffer);
    if (file >= 0) {
        ::close(file);
    }
    return length < 0 ? "" : std::string(buffer, length);
}

TEST_F(DirectoryTreeTest, ADeepTreeIsCopiedListedAndRemovedWithFewDescriptors) {
    // 3000 levels of "d/" give relative paths of 6001 bytes, past PATH_MAX, and a descriptor limit
    // of 64 is far below the depth.
    constexpr int kDepth = 3000;
    MakeDeepTree(At("deep"), kDepth);
    ASSERT_EQ(ReadDeepTree(At("deep"), kDepth), "bottom");
    {
        // Far below the depth: a walk holding a descriptor per level would fail.
        ScopedLimit limit(RLIMIT_NOFILE, 64);

        const CopyReport report = CopyDirectoryTree(WideAt("deep"), WideAt("deep-copy"));
        EXPECT_TRUE(report.Complete()) << Describe(report);

        std::size_t directories = 0;
        std::size_t files = 0;
        std::size_t longest = 0;
        ListTree(WideAt("deep-copy"), [&](const TreeEntry& entry) {
            (entry.kind == TreeEntry::Kind::Directory ? directories : files) += 1;
            longest = std::max<std::size_t>(longest, entry.relativePath.Size());
        });
        // The root itself is not reported, so exactly 3000 directories and the single file "f" are
        // counted.
        EXPECT_EQ(directories, static_cast<std::size_t>(kDepth));
        EXPECT_EQ(files, 1u);
        EXPECT_EQ(longest, 2u * kDepth + 1) << "\"d/\" per level and \"f\"";
        EXPECT_EQ(ReadDeepTree(At("deep-copy"), kDepth), "bottom");

        // Both forms of the path are removed, one without and one with a trailing slash.
        DeleteDirectoryTree(WideAt("deep"));
        DeleteDirectoryTree(WideAt("deep-copy/"));
    }
    EXPECT_FALSE(Exists(At("deep")));
    EXPECT_FALSE(Exists(At("deep-copy")));
}

} // namespace
} // namespace qx::dsc::osdep

namespace qx::dsc::osdep {
namespace {

// What a walk looked at is replaced before it opens it: a directory by a link to outside/, a
// directory or a file by another of its kind. Nothing beyond the swap is taken, and the copy
// says the entry changed.
class SwappedEntryTest : public test::TemporaryDirectoryTest {
protected:
    // one/ holds only sub/ with f. other/sub is the replacement directory, holding planted;
    // outside/secret is what a swapped-in link would expose; other/file is the replacement for
    // file.
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        for (const char* directory : {"one", "one/sub", "other", "other/sub", "outside"}) {
            ASSERT_EQ(::mkdir(At(directory).c_str(), 0755), 0) << directory;
        }
        WriteFile(At("one/sub/f"), "inside");
        WriteFile(At("other/sub/planted"), "planted");
        WriteFile(At("outside/secret"), "secret");
        WriteFile(At("file"), "checked");
        WriteFile(At("other/file"), "never checked");
    }

    // Puts a link to outside/ (or the directory other/sub) where one/sub is.
    void SwapSub(bool forLink) {
        // one/sub is first moved aside to gone, which frees the name for the link or the renamed
        // directory.
        ASSERT_EQ(::rename(At("one/sub").c_str(), At("gone").c_str()), 0);
        if (forLink) {
            ASSERT_EQ(::symlink(At("outside").c_str(), At("one/sub").c_str()), 0);
        } else {
            ASSERT_EQ(::rename(At("other/sub").c_str(), At("one/sub").c_str()), 0);
        }
    }
};

TEST_F(SwappedEntryTest, TheCopyNeverTakesWhatWasSwappedInAndSaysSo) {
    // TearDown and SetUp rebuild the fixture between cases because the first case leaves its swap
    // behind.
    for (const bool forLink : {true, false}) {
        SCOPED_TRACE(forLink ? "a link" : "another directory");
        TearDown();
        SetUp();
        // The only entry of one/ is sub/: the first word of progress comes between its look and
        // its open.
        bool swapped = false;
        // Only the first progress call swaps, and the byte count is ignored. The copy must report
        // one failure at one/sub and take neither outside/secret nor other/sub/planted.
        const CopyProgress progress = [&](std::uint64_t) {
            if (!swapped) {
                swapped = true;
                SwapSub(forLink);
            }
        };
        const CopyReport report = CopyEntry(WideAt("one"), WideAt("copy"), &progress);
        ASSERT_TRUE(swapped);
        EXPECT_FALSE(report.Complete());
        ASSERT_EQ(report.failures.size(), 1u) << Describe(report);
        EXPECT_EQ(Ascii(report.failures[0].path), At("one/sub"));
        EXPECT_FALSE(std::filesystem::exists(At("copy/sub/secret")));
        EXPECT_FALSE(std::filesystem::exists(At("copy/sub/planted")));
    }
}

TEST_F(SwappedEntryTest, AFileReplacedBeforeItsOpenIsNotCopied) {
    bool swapped = false;
    // The first progress call replaces file with other/file by rename. The copy must fail with a
    // non-empty reason and leave no destination.
    const CopyProgress progress = [&](std::uint64_t) {
        if (!swapped) {
            swapped = true;
            ASSERT_EQ(::rename(At("other/file").c_str(), At("file").c_str()), 0);
        }
    };
    const CopyReport report = CopyEntry(WideAt("file"), WideAt("copy"), &progress);
    ASSERT_TRUE(swapped);
    ASSERT_EQ(report.failures.size(), 1u) << Describe(report);
    EXPECT_EQ(Text(report.failures[0].reason).empty(), false);
    EXPECT_FALSE(std::filesystem::exists(At("copy"))) << "the unchecked bytes are not copied";
}

TEST_F(SwappedEntryTest, TheListingNeverGoesThroughALinkSwappedIn) {
    std::vector<std::string> seen;
    try {
        // Swapping one/sub for a link right after its entry is reported makes the default walk
        // throw. Nothing below sub/ is reported before that.
        ListTree(WideAt("one"), [&](const TreeEntry& entry) {
            seen.push_back(Text(entry.relativePath));
            if (seen.back() == "sub/") {
                SwapSub(true);
            }
        });
        ADD_FAILURE() << "a directory that became a link is an error of the walk";
    } catch (const PosixError& error) {
        // O_NOFOLLOW | O_DIRECTORY on a link: the kernel says ENOTDIR (or ELOOP).
        EXPECT_TRUE(error.osError() == ENOTDIR || error.osError() == ELOOP) << error.osError();
    }
    EXPECT_EQ(seen, std::vector<std::string>{"sub/"});
    // Asked to collect problems instead, it names the entry and goes on.
    TearDown();
    SetUp();
    seen.clear();
    std::vector<TreeProblem> problems;
    // With a problems vector, the walk records the swapped entry under its path with a trailing
    // slash and returns normally instead of throwing.
    ListTree(
        WideAt("one"),
        [&](const TreeEntry& entry) {
            seen.push_back(Text(entry.relativePath));
            if (seen.back() == "sub/") {
                SwapSub(true);
            }
        },
        ListDetail::Kinds, &problems);
    EXPECT_EQ(seen, std::vector<std::string>{"sub/"});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(Ascii(problems[0].path), At("one/sub/"));
}

} // namespace
} // namespace qx::dsc::osdep
