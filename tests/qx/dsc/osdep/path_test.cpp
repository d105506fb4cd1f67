/*
 * Tests the path helpers in two groups. The first group checks text-only functions (absolute test,
 * trailing slash, combining, file name, parent) against tables of inputs. The second group checks
 * file-system functions in a fixture directory that holds a directory, a regular file, a link to
 * each and a dangling link. Many PathTest cases chdir into that directory to see how relative
 * names are treated, so TearDown goes back to the saved directory and clears the real-time kernel
 * override. The last test repeats creation, copying, listing and removal in the "C" and "C.UTF-8"
 * locales, to show that arbitrary name bytes survive conversion between wide and native form.
 */
#include "qx/dsc/osdep/path.h"

#include "TestSupport.h"
#include "qx/dsc/AccessDenied.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/BinaryFile.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/FindFiles.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RealTimeKernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {
namespace {

using test::Ascii;
using test::ScopedUmask;
using test::Wide;

// Only a leading slash makes a path absolute, so "//a" counts while the empty string and "./a" do
// not.
TEST(PathTextTest, IsAbsolutePath) {
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"/", true}, {L"/a", true}, {L"//a", true}, {L"a/b", false}, {L"", false}, {L"./a", false},
    };
    for (const auto& [path, expected] : cases) {
        // All rows share one EXPECT, so the trace tags each failure with the path of its row.
        SCOPED_TRACE(Ascii(path));
        EXPECT_EQ(IsAbsolutePath(WString(path)), expected);
    }
}

// A slash is added only when the text does not already end in one, which leaves "/" unchanged.
TEST(PathTextTest, EnsureTrailingSlash) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"/a", "/a/"},
        {L"/a/", "/a/"},
        {L"/", "/"},
        {L"a", "a/"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(Ascii(path));
        WString text(path);
        EnsureTrailingSlash(text);
        EXPECT_EQ(Ascii(text), expected);
    }
    // An empty path is rejected with InvalidArgument rather than turned into "/".
    WString empty;
    EXPECT_THROW(EnsureTrailingSlash(empty), exception::InvalidArgument);
}

TEST(PathTextTest, CombinePathWideAndNarrow) {
    struct Case {
        const char* base;
        const char* name;
        const char* expected;
    };
    // The rows fix the joining rules. An absolute name replaces the base ("/a" + "/b" gives "/b").
    // An empty base returns the name as it is. An empty name still leaves a trailing slash on a
    // non-empty base. One slash separates the parts whether or not the base already ends in one.
    const Case cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/b"}, {"", "b", "b"},
        {"/a", "", "/a/"},   {"/a/", "", "/a/"},   {"", "", ""},       {"a", "b/c", "a/b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.name);
        EXPECT_EQ(Ascii(CombinePath(Wide(c.base), Wide(c.name))), c.expected);
        // Both overloads run on every row, so the wide and narrow forms of CombinePath must agree.
        EXPECT_EQ(std::string(CombinePath(NString(c.base), NString(c.name)).Data()), c.expected);
    }
}

// The name is whatever follows the last slash, so a path that ends in "/", and "/" itself, give an
// empty name.
TEST(PathTextTest, GetFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.ini", "b.ini"}, {"/a/b/", ""}, {"b", "b"}, {"/", ""}, {"", ""}, {"a/b", "b"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Ascii(GetFileName(Wide(path))), expected);
    }
}

// The final component, which is empty after a trailing slash, is removed together with the whole
// run of slashes before it. So "/a/b/" gives "/a/b" and "a//" gives "a". When that would leave
// nothing, a leading slash run stays as the root: "/a" gives "/" and "//a" gives "//".
TEST(PathTextTest, GetParentPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/", "/a/b"}, {"/a//b", "/a"},   {"/a", "/"},  {"//a", "//"},
        {"a/b", "a"},       {"a", ""},         {"/", "/"},        {"//", "//"}, {"", ""},
        {"/a/", "/a"},      {"a//", "a"},      {"//a//b", "//a"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Ascii(GetParentPath(Wide(path))), expected);
    }
}

class PathTest : public test::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        ASSERT_EQ(::mkdir(At("dir").c_str(), 0700), 0);
        WriteFile(At("file"), "content");
        // linkfile stores a relative target and linkdir an absolute one, so ReadSymbolicLink can
        // be checked to hand back each form unchanged.
        ASSERT_EQ(::symlink("file", At("linkfile").c_str()), 0);
        ASSERT_EQ(::symlink(At("dir").c_str(), At("linkdir").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", At("dangling").c_str()), 0);
        // getcwd with a null buffer allocates one of the needed size, which is why it is freed
        // after being copied into cwd_.
        char* cwd = ::getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        cwd_ = cwd;
        std::free(cwd);
    }
    // Tests chdir into the temporary directory and set the real-time override, so both are undone
    // here before the base class removes the directory.
    void TearDown() override {
        EXPECT_EQ(::chdir(cwd_.c_str()), 0);
        SetRealTimeKernelOverride(RealTimeOverride::None);
        TemporaryDirectoryTest::TearDown();
    }

    std::string cwd_;
};

// IsSymbolicLink reports links, but IsDirectory and IsRegularFile follow them. So linkfile is both
// link and regular file, and linkdir both link and directory. A dangling link, a missing path and
// a device such as /dev/null are neither directory nor regular file.
TEST_F(PathTest, TypeQueries) {
    struct Case {
        std::string path;
        bool directory, link, regular;
    };
    const Case cases[] = {
        {At("dir"), true, false, false},      {At("dir/"), true, false, false},
        {At("file"), false, false, true},     {At("linkfile"), false, true, true},
        {At("linkdir"), true, true, false},   {At("dangling"), false, true, false},
        {At("missing"), false, false, false}, {"/dev/null", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsDirectory(Wide(c.path)), c.directory);
        EXPECT_EQ(IsSymbolicLink(Wide(c.path)), c.link);
        EXPECT_EQ(IsRegularFile(Wide(c.path)), c.regular);
    }
    // A path through a regular file fails with ENOTDIR and throws PosixError, whereas a missing
    // path only yields false.
    EXPECT_THROW(IsRegularFile(WideAt("file/below")), PosixError) << "ENOTDIR is no ENOENT";

    // After the chdir the bare names are valid relative paths. Even so, IsDirectory and
    // IsSymbolicLink return false and IsRegularFile throws, so the three functions handle relative
    // input differently.
    ASSERT_EQ(::chdir(path().c_str()), 0);
    EXPECT_FALSE(IsDirectory(WString(L"dir"))) << "relative paths are never directories";
    EXPECT_FALSE(IsSymbolicLink(WString(L"linkfile")));
    EXPECT_THROW(IsRegularFile(WString(L"file")), exception::InvalidArgument);
}

TEST_F(PathTest, ReadSymbolicLinkReturnsTheStoredTarget) {
    // The stored link text is returned, not a resolved path.
    EXPECT_EQ(Ascii(ReadSymbolicLink(WideAt("linkfile"))), "file") << "relative stays relative";
    EXPECT_EQ(Ascii(ReadSymbolicLink(WideAt("linkdir"))), At("dir"));
    EXPECT_EQ(Ascii(ReadSymbolicLink(WideAt("dangling"))), "nowhere");
    // A 300-byte target checks that a link longer than a typical name limit still comes back
    // whole.
    const std::string longTarget(300, 'x');
    ASSERT_EQ(::symlink(longTarget.c_str(), At("long").c_str()), 0);
    EXPECT_EQ(Ascii(ReadSymbolicLink(WideAt("long"))), longTarget);

    // Links of /proc report a size of 0; the target must come back whole all the same.
    ASSERT_EQ(::chdir(path().c_str()), 0);
    // /proc/self/cwd points at the directory just entered with chdir, so its target must equal
    // path().
    EXPECT_EQ(Ascii(ReadSymbolicLink(WString(L"/proc/self/cwd"))), path());

    // A regular file, a missing path and a relative name all throw InvalidArgument rather than
    // PosixError.
    EXPECT_THROW(ReadSymbolicLink(WideAt("file")), exception::InvalidArgument);
    EXPECT_THROW(ReadSymbolicLink(WideAt("missing")), exception::InvalidArgument);
    EXPECT_THROW(ReadSymbolicLink(WString(L"linkfile")), exception::InvalidArgument);
}

// Only the part before the last slash is created: "x/y/z" makes x and x/y, and the trailing slash
// is what makes z itself.
TEST_F(PathTest, CreateDirectoriesStopsAtTheLastSlash) {
    // Under umask 0077 the overload without a mode yields 0700 directories, which the loop below
    // checks for all three levels.
    ScopedUmask mask(0077);
    CreateDirectories(WideAt("x/y/z"));
    EXPECT_TRUE(IsDirectory(WideAt("x/y")));
    EXPECT_FALSE(Exists(At("x/y/z")));
    CreateDirectories(WideAt("x/y/z/"));
    EXPECT_TRUE(IsDirectory(WideAt("x/y/z")));
    for (const char* made : {"x", "x/y", "x/y/z"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(ModeOf(At(made)), 0700);
    }
    // A second call on a tree that already exists must succeed without throwing.
    CreateDirectories(WideAt("x/y/z/")) /* everything there: nothing to do */;
    // linkdir resolves to dir, so the new directory shows up as dir/inside.
    CreateDirectories(WideAt("linkdir/inside/"));
    EXPECT_TRUE(IsDirectory(WideAt("dir/inside"))) << "a link to a directory counts as one";
}

// The explicit mode is applied exactly even under umask 0077, which would otherwise strip the
// group and other bits from 0755 and 0750.
TEST_F(PathTest, CreateDirectoriesWithModeIgnoresTheUmask) {
    ScopedUmask mask(0077);
    ASSERT_EQ(::mkdir(At("old").c_str(), 0700), 0);
    // chmod gives the existing directory a mode that masked creation could not produce, so any
    // change made by CreateDirectories would show.
    ASSERT_EQ(::chmod(At("old").c_str(), 0711), 0);
    CreateDirectories(WideAt("old/new/newer/"), 0755);
    EXPECT_EQ(ModeOf(At("old")), 0711) << "existing directories keep their modes";
    EXPECT_EQ(ModeOf(At("old/new")), 0755);
    EXPECT_EQ(ModeOf(At("old/new/newer")), 0755);
    CreateDirectories(WideAt("other/"), 0750);
    EXPECT_EQ(ModeOf(At("other")), 0750);
}

// A regular file or a dangling link standing where an intermediate directory should be gives
// ObjectAlreadyExists, with and without an explicit mode.
TEST_F(PathTest, CreateDirectoriesFailures) {
    EXPECT_THROW(CreateDirectories(WideAt("file/sub/")), exception::ObjectAlreadyExists);
    EXPECT_THROW(CreateDirectories(WideAt("file/sub/"), 0755), exception::ObjectAlreadyExists);
    EXPECT_THROW(CreateDirectories(WideAt("dangling/sub/")), exception::ObjectAlreadyExists);

    ASSERT_EQ(::chdir(path().c_str()), 0);
    // A relative path is rejected before any directory is made, as the Exists check after it
    // confirms.
    EXPECT_THROW(CreateDirectories(WString(L"rel/sub/")), exception::InvalidArgument);
    EXPECT_FALSE(Exists(At("rel"))) << "nothing created for a relative path";

    // A name longer than any file system allows fails with something other than EEXIST.
    const std::string tooLong = At("made/") + std::string(300, 'n');
    try {
        // "made" is created first and then the 300-byte component fails. The message names the
        // whole failing path, and creation is not rolled back.
        CreateDirectories(Wide(tooLong + "/"));
        FAIL() << "no exception";
    } catch (const exception::AccessDenied& error) {
        EXPECT_EQ(std::string(error.what()), "Access denied: " + tooLong);
    }
    EXPECT_TRUE(IsDirectory(WideAt("made"))) << "what was made before the failure stays";
}

TEST_F(PathTest, DeleteFile) {
    // DeleteFile removes a link itself and leaves its target in place.
    DeleteFile(WideAt("file"), false);
    EXPECT_FALSE(Exists(At("file")));
    DeleteFile(WideAt("linkdir"), false);
    EXPECT_FALSE(Exists(At("linkdir")));
    EXPECT_TRUE(IsDirectory(WideAt("dir"))) << "only the link goes";

    // With the second argument false, a missing file throws PosixError; with it true, the call
    // passes silently. A directory is refused with PosixError.
    EXPECT_THROW(DeleteFile(WideAt("missing"), false), PosixError);
    EXPECT_NO_THROW(DeleteFile(WideAt("missing"), true));
    EXPECT_THROW(DeleteFile(WideAt("dir"), false), PosixError);

    ASSERT_EQ(::chdir(path().c_str()), 0);
    // A relative name throws InvalidArgument when missing files are not ignored. With ignoring on,
    // the same name is removed relative to the current directory.
    EXPECT_THROW(DeleteFile(WString(L"dangling"), false), exception::InvalidArgument);
    EXPECT_TRUE(Exists(At("dangling")));
    DeleteFile(WString(L"dangling"), true);
    EXPECT_FALSE(Exists(At("dangling"))) << "relative to the current directory when ignoring";
}

TEST_F(PathTest, RemoveDirectory) {
    ASSERT_EQ(::mkdir(At("empty").c_str(), 0700), 0);
    // An empty directory is simply removed.
    RemoveDirectory(WideAt("empty"));
    EXPECT_FALSE(Exists(At("empty")));

    WriteFile(At("dir/inside"), "x");
    // A directory with content is not removed; the error is AccessDenied with the directory's path
    // in the message.
    try {
        RemoveDirectory(WideAt("dir"));
        FAIL() << "no exception";
    } catch (const exception::AccessDenied& error) {
        EXPECT_EQ(std::string(error.what()), "Access denied: " + At("dir"));
    }

    // A link to a directory is removed as a link.
    RemoveDirectory(WideAt("linkdir"));
    EXPECT_FALSE(Exists(At("linkdir")));
    EXPECT_TRUE(Exists(At("dir/inside"))) << "the target of a link is left alone";

    // Regular files, missing paths and relative names all give NonexistentException.
    EXPECT_THROW(RemoveDirectory(WideAt("file")), exception::NonexistentException);
    EXPECT_THROW(RemoveDirectory(WideAt("missing")), exception::NonexistentException);
    ASSERT_EQ(::chdir(path().c_str()), 0);
    EXPECT_THROW(RemoveDirectory(WString(L"dir")), exception::NonexistentException);
}

TEST_F(PathTest, CopyFileCopiesTheBytes) {
    ScopedUmask mask(0077);
    std::string large;
    // i * 7 truncated to char repeats with a period of 256 and is zero whenever i is a multiple of
    // 256 (0, 256, 512, ...). So 10000 bytes carry many NULs through the copy.
    for (int i = 0; i < 10000; ++i) {
        large.push_back(static_cast<char>(i * 7));
    }
    WriteFile(At("large"), large);
    ASSERT_EQ(::chmod(At("large").c_str(), 0644), 0);
    CopyFile(WideAt("large"), WideAt("copy"), false);
    EXPECT_EQ(ReadFile(At("copy")), large) << "several buffers, NULs included";
    // The source is 0644, but under umask 0077 the copy is 0600, which fits creation with a
    // default mode under the umask.
    EXPECT_EQ(ModeOf(At("copy")), 0600) << "the source's mode is not copied";

    // An empty source still creates an empty destination.
    WriteFile(At("empty"), "");
    CopyFile(WideAt("empty"), WideAt("emptycopy"), false);
    EXPECT_TRUE(Exists(At("emptycopy")));
    EXPECT_EQ(ReadFile(At("emptycopy")), "");

    CopyFile(WideAt("linkfile"), WideAt("fromlink"), false);
    EXPECT_EQ(ReadFile(At("fromlink")), "content") << "a link is read through";
}

TEST_F(PathTest, CopyFileOverwriteRules) {
    WriteFile(At("longer"), "a much longer old text");
    // Without overwrite, an existing destination throws FileAlreadyExists and keeps its old bytes.
    // With overwrite, the longer old text is cut down to the new content.
    EXPECT_THROW(CopyFile(WideAt("file"), WideAt("longer"), false), exception::FileAlreadyExists);
    EXPECT_EQ(ReadFile(At("longer")), "a much longer old text");
    CopyFile(WideAt("file"), WideAt("longer"), true);
    EXPECT_EQ(ReadFile(At("longer")), "content") << "truncated before writing";

    // Copying a file onto itself follows the same rule, and with overwrite its content survives.
    EXPECT_THROW(CopyFile(WideAt("file"), WideAt("file"), false), exception::FileAlreadyExists);
    CopyFile(WideAt("file"), WideAt("file"), true);
    EXPECT_EQ(ReadFile(At("file")), "content");

    // The same file under other names must not be truncated away.
    CopyFile(WideAt("file"), WideAt("linkfile"), true);
    EXPECT_EQ(ReadFile(At("file")), "content");
    CopyFile(WideAt("file"), Wide(path() + "//file"), true);
    EXPECT_EQ(ReadFile(At("file")), "content");
}

TEST_F(PathTest, CopyFileFailures) {
    // Open failures (missing source, missing target directory) surface as PosixError. Reading a
    // directory gives FileReadFailed, after the destination was already created. A write to
    // /dev/full gives FileWriteFailed.
    EXPECT_THROW(CopyFile(WideAt("missing"), WideAt("to"), true), PosixError);
    EXPECT_THROW(CopyFile(WideAt("file"), WideAt("nodir/to"), true), PosixError);
    EXPECT_THROW(CopyFile(WideAt("dir"), WideAt("to"), true), exception::FileReadFailed);
    EXPECT_TRUE(Exists(At("to"))) << "a failed copy leaves its partial destination";
    EXPECT_THROW(CopyFile(WideAt("file"), WString(L"/dev/full"), true), exception::FileWriteFailed);
    // A relative source or destination is rejected before any file is created.
    ASSERT_EQ(::chdir(path().c_str()), 0);
    EXPECT_THROW(CopyFile(WString(L"file"), WideAt("new"), true), exception::InvalidArgument);
    EXPECT_THROW(CopyFile(WideAt("file"), WString(L"new"), true), exception::InvalidArgument);
    EXPECT_FALSE(Exists(At("new")));
}

// /dev/null takes the bytes but cannot be synced, so a failed final close shows.
TEST_F(PathTest, CopyFileReportsAFailedDurableClose) {
    // Only under the RealTime override does the close of /dev/null report a failure, so the
    // durable close depends on that setting. A regular file still copies under RealTime.
    SetRealTimeKernelOverride(RealTimeOverride::NotRealTime);
    EXPECT_NO_THROW(CopyFile(WideAt("file"), WString(L"/dev/null"), true));
    SetRealTimeKernelOverride(RealTimeOverride::RealTime);
    EXPECT_THROW(CopyFile(WideAt("file"), WString(L"/dev/null"), true), exception::FileWriteFailed);
    EXPECT_NO_THROW(CopyFile(WideAt("file"), WideAt("synced"), true));
    EXPECT_EQ(ReadFile(At("synced")), "content");
}

TEST_F(PathTest, GetModificationTime) {
    // UTIME_OMIT leaves the access time alone. The modification time gets 999999999 ns, which the
    // result drops, and the Unix second is moved by SecondsFrom1904To1970 onto the 1904-based
    // AbsTime.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, At("file").c_str(), times, 0), 0);
    EXPECT_EQ(GetModificationTime(WideAt("file")), (AbsTime{0, 1700000000 + SecondsFrom1904To1970}))
        << "whole seconds only";
    EXPECT_EQ(GetModificationTime(WideAt("linkfile")).seconds, 1700000000 + SecondsFrom1904To1970)
        << "links followed";
    // Missing files and dangling links give MinAbsTime instead of throwing.
    EXPECT_EQ(GetModificationTime(WideAt("missing")), MinAbsTime);
    EXPECT_EQ(GetModificationTime(WideAt("dangling")), MinAbsTime);
    ASSERT_EQ(::chdir(path().c_str()), 0);
    // Unlike IsRegularFile, this function accepts relative paths.
    EXPECT_EQ(GetModificationTime(WString(L"file")).seconds, 1700000000 + SecondsFrom1904To1970)
        << "relative paths allowed";
}

// A file dated as late as its file system allows still sorts after a recent one. ext4 stops in
// 2446; tmpfs keeps the largest time_t, where moving the seconds to 1904 would overflow, so the
// test runs in a directory on /dev/shm as well when there is one.
TEST_F(PathTest, FarFutureModificationTimesSaturate) {
    std::vector<std::string> directories{path()};
    char shmPattern[] = "/dev/shm/qx-h6-XXXXXX";
    std::optional<std::string> shm;
    // mkdtemp overwrites the Xs in place, so shmPattern then holds the name of the directory it
    // created.
    if (::mkdtemp(shmPattern) != nullptr) {
        shm = shmPattern;
        directories.push_back(*shm);
    }
    // The destructor removes the /dev/shm directory on every exit, including an early return from
    // a failed ASSERT. The error_code overload keeps removal from throwing.
    const struct RemoveShm {
        const std::optional<std::string>& dir;
        ~RemoveShm() {
            if (dir) {
                std::error_code ignored;
                std::filesystem::remove_all(*dir, ignored);
            }
        }
    } removeShm{shm};

    for (const std::string& dir : directories) {
        SCOPED_TRACE(dir);
        const std::string recent = dir + "/recent";
        const std::string late = dir + "/late";
        WriteFile(recent, "");
        WriteFile(late, "");
        const timespec recentTimes[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
        // Asking for the largest time_t lets the kernel set the latest time the file system can
        // store.
        const timespec lateTimes[2] = {{0, UTIME_OMIT}, {std::numeric_limits<time_t>::max(), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, recent.c_str(), recentTimes, 0), 0);
        // The kernel clamps the time to what the file system can store.
        ASSERT_EQ(::utimensat(AT_FDCWD, late.c_str(), lateTimes, 0), 0);
        struct stat info {};
        ASSERT_EQ(::stat(late.c_str(), &info), 0);
        ASSERT_GT(info.st_mtim.tv_sec, 1700000000) << "the late time did not take";

        // The 128-bit sum cannot overflow. On tmpfs the stored second can be the largest time_t,
        // and adding the positive 1904 offset exceeds INT64_MAX, so the expected value saturates
        // to INT64_MAX. On ext4 the sum fits and is used as it is.
        const __int128 sum = static_cast<__int128>(info.st_mtim.tv_sec) + SecondsFrom1904To1970;
        const AbsTime lateTime = GetModificationTime(Wide(late));
        EXPECT_EQ(lateTime,
                  (AbsTime{0, sum > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(sum)}))
            << "stored Unix second " << info.st_mtim.tv_sec;
        EXPECT_GT(lateTime.seconds, GetModificationTime(Wide(recent)).seconds)
            << "a far-future archive would sort as the oldest";
    }
    if (!shm) {
        std::printf("note: no /dev/shm, only the temporary directory's range was tried\n");
    }
}

// Names that are no text in the locale, or no UTF-8 at all, are still names: each is created,
// listed, copied, examined and removed under exactly its bytes, in the "C" locale as in a UTF-8
// one. The old locale conversion turned every such byte into "?".
using ByteNameTest = test::TemporaryDirectoryTest;

// The text is copied by its stored size rather than up to a terminator.
std::string Bytes(const NString& text) {
    return std::string(text.Data(), text.Size());
}

TEST_F(ByteNameTest, NamesAreUsedByteExactlyWhateverTheLocale) {
    const std::string names[] = {
        "caf\xC3\xA9",        // UTF-8, 2 bytes
        "\xE2\x82\xAC[1]*?",  // UTF-8, 3 bytes, and wildcard characters
        "\xF0\x9F\x98\x80 x", // UTF-8, 4 bytes
        "caf\xE9",            // Latin-1: a lone lead byte before nothing
        "\xE9t\xE9",          // Latin-1 lead bytes before ASCII
        "a\x80\xBF",          // lone continuation bytes
        "\xC0\xAF",           // overlong "/"
        "\xED\xA0\x80",       // an encoded surrogate
        "\xF4\x90\x80\x80",   // above U+10FFFF
        "\xFE\xFF",           // never in UTF-8
        "\xC3",               // cut short at the end
    };
    // setlocale changes the whole process, so ScopedLocale puts back the previous locale when the
    // test ends.
    const test::ScopedLocale restore;
    for (const char* locale : {"C", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, locale) == nullptr) {
            continue; // C.UTF-8 is missing on some systems; "C" always exists
        }
        SCOPED_TRACE(locale);
        const std::string directory = At(std::string("in-") + locale);
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        const WString wideDirectory = FromNativeName(directory.c_str());
        std::set<std::string> expected;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string path = directory + "/" + name;
            const WString wide = FromNativeName(path.c_str());
            // The round trip through FromNativeName and ToNativeName must give back exactly the
            // original bytes.
            ASSERT_EQ(Bytes(ToNativeName(wide)), path);

            // The file is written with its own name as content, so ReadFile below shows both where
            // it landed and what it holds.
            BinaryFile file(wide, BinaryFile::OpenWrite | BinaryFile::OpenCreate, false);
            ASSERT_EQ(file.Write(name.data(), name.size()), static_cast<std::int64_t>(name.size()));
            ASSERT_EQ(file.Close(), 0);
            EXPECT_EQ(ReadFile(path), name) << "created under other bytes";
            EXPECT_TRUE(IsRegularFile(wide));
            EXPECT_FALSE(IsDirectory(wide));

            WString copy = wide;
            copy.Append(L".copy");
            CopyFile(wide, copy, false);
            EXPECT_EQ(ReadFile(path + ".copy"), name);

            WString subdirectory = wide;
            subdirectory.Append(L".d/");
            CreateDirectories(subdirectory);
            EXPECT_TRUE(IsDirectory(subdirectory));
            struct stat info {};
            EXPECT_EQ(::lstat((path + ".d").c_str(), &info), 0);

            // A link's text comes back as the bytes stored.
            ASSERT_EQ(::symlink(name.c_str(), (path + ".link").c_str()), 0);
            WString link = wide;
            link.Append(L".link");
            // The link target is written as the raw name bytes and must come back identical after
            // conversion.
            EXPECT_EQ(Bytes(ToNativeName(ReadSymbolicLink(link))), name);
            EXPECT_TRUE(IsRegularFile(link));

            // Found by its own escaped name, and nothing else.
            const std::vector<WString> alone = FindFiles(EscapeWildcards(wide));
            ASSERT_EQ(alone.size(), 1u);
            EXPECT_EQ(Bytes(ToNativeName(alone[0])), path);

            // Each name leaves four entries: the file, its copy, its subdirectory and its link.
            for (const char* suffix : {"", ".copy", ".d", ".link"}) {
                expected.insert(path + suffix);
            }
        }
        std::set<std::string> listed;
        // Listing with "*" must yield exactly the recorded entries, so no name may be listed under
        // altered bytes.
        for (const WString& found : FindFiles(CombinePath(EscapeWildcards(wideDirectory), L"*"))) {
            listed.insert(Bytes(ToNativeName(found)));
        }
        EXPECT_EQ(listed, expected);

        for (const std::string& name : names) {
            const WString wide = FromNativeName((directory + "/" + name).c_str());
            // Only the base files are deleted; the copies, subdirectories and links stay in the
            // temporary directory.
            DeleteFile(wide, false);
            EXPECT_FALSE(Exists(directory + "/" + name));
        }
    }
}

} // namespace
} // namespace qx::dsc::osdep
