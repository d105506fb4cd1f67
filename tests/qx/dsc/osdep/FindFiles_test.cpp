/*
 * Checks FindFiles, a pattern lookup that returns matching paths as sorted wide strings, against a
 * fixed tree of files, hidden entries, links and an unreadable directory. Each test covers one
 * flag: IncludeHidden, DirectoriesOnly, which appends a slash to each match, ResolveLinks, which
 * returns stored link targets, and AddDotEntries. Another test checks how a call with explicit
 * flags fails on an unreadable directory, and EscapeWildcards is checked on its own.
 */
#include "qx/dsc/osdep/FindFiles.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {
namespace {

using test::Ascii;
using test::Wide;

// Narrows wide results so that gtest can compare and print them.
std::vector<std::string> Texts(const std::vector<WString>& list) {
    std::vector<std::string> texts;
    for (const WString& item : list) {
        texts.push_back(Ascii(item));
    }
    return texts;
}

// tree/ holds plain and hidden files, subdirectories, a hidden directory, a link to a file, a
// link to a directory inside the tree, one to a directory outside it, and an unreadable
// directory; outside/ lies beside it.
class FileTreeTest : public test::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        for (const char* directory :
             {"tree", "tree/sub", "tree/sub/deeper", "tree/.hdir", "tree/locked", "outside"}) {
            ASSERT_EQ(::mkdir(At(directory).c_str(), 0755), 0) << directory;
            // Open to every user whatever the umask, for the look of an unprivileged one.
            ASSERT_EQ(::chmod(At(directory).c_str(), 0755), 0) << directory;
        }
        for (const char* file : {"tree/a", "tree/b", "tree/.h", "tree/x.ini", "tree/.x.ini",
                                 "tree/sub/f", "tree/sub/.hf", "tree/sub/deeper/g", "tree/.hdir/k",
                                 "tree/locked/secret", "outside/o"}) {
            WriteFile(At(file), std::string("content of ") + file);
        }
        // linkfile's target is relative while the other two are absolute, and ResolveLinks returns
        // each one just as it is stored.
        ASSERT_EQ(::symlink("a", At("tree/linkfile").c_str()), 0);
        ASSERT_EQ(::symlink(At("tree/sub").c_str(), At("tree/linkdir").c_str()), 0);
        ASSERT_EQ(::symlink(At("outside").c_str(), At("tree/outside").c_str()), 0);
        // Mode 0 makes tree/locked unreadable to anyone but root, hence the child process in
        // UnreadableDirectories.
        ASSERT_EQ(::chmod(At("tree/locked").c_str(), 0), 0);
    }

    // Builds the full paths with At, the form in which the results come back.
    std::vector<std::string> Expected(std::initializer_list<const char*> relative) const {
        std::vector<std::string> paths;
        for (const char* r : relative) {
            paths.push_back(At(r));
        }
        return paths;
    }
};

TEST_F(FileTreeTest, NoMatchIsAnEmptyList) {
    EXPECT_TRUE(FindFiles(WideAt("tree/*.none")).empty());
    EXPECT_TRUE(FindFiles(WideAt("tree/*.none"), IncludeHidden | DirectoriesOnly).empty());
    EXPECT_TRUE(FindFiles(WideAt("missing/*")).empty());
}

TEST_F(FileTreeTest, MatchesComeSortedAndHiddenNamesOnlyOnRequest) {
    // Matches are sorted bytewise, so with IncludeHidden the dot names come before letters.
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/*"))),
              Expected({"tree/a", "tree/b", "tree/linkdir", "tree/linkfile", "tree/locked",
                        "tree/outside", "tree/sub", "tree/x.ini"}));
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/*"), IncludeHidden)),
              Expected({"tree/.h", "tree/.hdir", "tree/.x.ini", "tree/a", "tree/b", "tree/linkdir",
                        "tree/linkfile", "tree/locked", "tree/outside", "tree/sub", "tree/x.ini"}))
        << "never tree/. or tree/..";
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/*.ini"))), Expected({"tree/x.ini"}));
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/sub/*"), IncludeHidden)),
              Expected({"tree/sub/.hf", "tree/sub/deeper", "tree/sub/f"}));
    // The escaped star matches only a literal '*', which no entry has.
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/\\*"))), Expected({})) << "escapes are honoured";
}

TEST_F(FileTreeTest, DirectoriesOnlyMarksEachMatch) {
    // Linked directories count as directories, so linkdir and outside appear with a slash while
    // linkfile drops out.
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/*"), DirectoriesOnly)),
              Expected({"tree/linkdir/", "tree/locked/", "tree/outside/", "tree/sub/"}));
    EXPECT_EQ(
        Texts(FindFiles(WideAt("tree/*"), DirectoriesOnly | IncludeHidden)),
        Expected({"tree/.hdir/", "tree/linkdir/", "tree/locked/", "tree/outside/", "tree/sub/"}))
        << "the marked ./ and ../ are left out too";
}

TEST_F(FileTreeTest, ResolveLinksGivesTheStoredTargets) {
    // Only links are resolved: tree/l* matches linkdir, linkfile and locked, giving the absolute
    // target, the relative "a" and locked's own path.
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/l*"), ResolveLinks)),
              (std::vector<std::string>{At("tree/sub"), "a", At("tree/locked")}));
    // Marked with a slash, a link path is a directory path, so it is left unresolved.
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/l*"), ResolveLinks | DirectoriesOnly)),
              (std::vector<std::string>{At("tree/linkdir/"), At("tree/locked/")}))
        << "a marked link path is no link any more";
}

TEST_F(FileTreeTest, AddDotEntriesAppendsTheParentsDots) {
    // The dots of the pattern's directory follow the sorted matches, and only when something
    // matched.
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/*.ini"), AddDotEntries)),
              Expected({"tree/x.ini", "tree/.", "tree/.."}));
    EXPECT_EQ(Texts(FindFiles(WideAt("tree/sub/d*"), AddDotEntries | DirectoriesOnly)),
              Expected({"tree/sub/deeper/", "tree/sub/.", "tree/sub/.."}));
    EXPECT_TRUE(FindFiles(WideAt("tree/*.none"), AddDotEntries).empty());
}

// What an unprivileged user sees of tree/*/*: the default form passes the locked directory
// over, the form with options fails on it. 0 when both hold.
int CheckUnreadable(const WString& pattern, const std::string& readableMatch) {
    const std::vector<WString> found = FindFiles(pattern);
    bool sawReadable = false;
    for (const WString& match : found) {
        if (Ascii(match).find("/locked/") != std::string::npos) {
            return 1;
        }
        sawReadable = sawReadable || Ascii(match) == readableMatch;
    }
    if (!sawReadable) {
        return 2;
    }
    try {
        (void)FindFiles(pattern, 0);
        return 3;
    } catch (const PosixError&) {
        return 0;
    }
}

TEST_F(FileTreeTest, UnreadableDirectories) {
    const WString pattern = WideAt("tree/*/*");
    const std::string readable = At("tree/sub/f");
    // A non-root user already lacks access to tree/locked, so the check runs in-process.
    if (::geteuid() != 0) {
        EXPECT_EQ(CheckUnreadable(pattern, readable), 0);
        return;
    }
    // Root reads everything: look as an unprivileged user from a child process.
    ASSERT_EQ(::chmod(path().c_str(), 0755), 0);
    // The temporary directory was opened to all just before this, so the dropped user can reach
    // the tree.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // 10 remains if privileges cannot be dropped; setgid comes before setuid because after
        // setuid the group can no longer be changed.
        int code = 10;
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                code = CheckUnreadable(pattern, readable);
            } catch (...) {
                code = 11;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: locked listed, 2: readable missing, 3: no error, "
                                         "10: privileges not dropped, 11: unexpected exception";
}

TEST(EscapeWildcardsTest, EscapesWhatGlobWouldInterpret) {
    // Only [, *, ? and backslash are escaped; a closing ] is left as is.
    EXPECT_EQ(Ascii(EscapeWildcards(WString(L"/a[1]/b*c?d\\e]f"))), "/a\\[1]/b\\*c\\?d\\\\e]f");
    EXPECT_EQ(Ascii(EscapeWildcards(WString(L""))), "");
}

} // namespace
} // namespace qx::dsc::osdep
