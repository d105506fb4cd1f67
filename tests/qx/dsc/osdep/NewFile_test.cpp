/*
 * Tests NewFile: the file gets exactly the mode asked for whatever the umask, and anything
 * standing at the path is replaced without being followed or written through. A missing directory
 * throws PosixError. NewFileTest gives each test the path "script" in its temporary directory, and
 * Mode reads that path's permission bits with lstat.
 */
#include "TestSupport.h"
#include "qx/dsc/osdep/NewFile.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using qx::dsc::WString;
using qx::dsc::osdep::NewFile;
using namespace qx::dsc::osdep::test;

namespace {

class NewFileTest : public TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        path_ = At("script");
    }
    // Mode bits of the path itself, links not followed.
    mode_t Mode(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0);
        // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the
        // file-type bits.
        return info.st_mode & 07777;
    }
    std::string path_;
};

TEST_F(NewFileTest, ExactModeWhateverTheUmask) {
    {
        // A umask of 0077 would turn a requested 0644 into 0600 if creation left the mode to the
        // umask.
        ScopedUmask umask(0077);
        NewFile file(Wide(path_), 0644);
        EXPECT_TRUE(file.Write("abc", 3));
        EXPECT_TRUE(file.Close());
        // Close reports true only once; after that there is nothing left to close.
        EXPECT_FALSE(file.Close()) << "a second close has nothing to close";
    }
    EXPECT_EQ(Mode(path_), 0644u);
    EXPECT_EQ(ReadFile(path_), "abc");
}

TEST_F(NewFileTest, WhateverStoodThereIsReplacedNeverFollowed) {
    const fs::path target = At("precious");
    std::ofstream(target) << "precious";
    struct Planted {
        const char* name;
        void (*plant)(const fs::path& at, const fs::path& target);
    };
    const Planted cases[] = {
        {"link to a file",
         [](const fs::path& at, const fs::path& t) { fs::create_symlink(t, at); }},
        {"dangling link",
         [](const fs::path& at, const fs::path& t) { fs::create_symlink(t.string() + ".no", at); }},
        {"regular file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "old"; }},
        {"directory",
         [](const fs::path& at, const fs::path& t) {
             // A non-empty directory holding a link to the target: replacing it must neither
             // follow that link nor fail because the directory is not empty.
             fs::create_directories(at / "sub");
             fs::create_symlink(t, at / "sub" / "link");
         }},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(path_, target);
        {
            // Mode 0100 is unlike anything that was planted, so the Mode check proves a new file
            // was made.
            NewFile file(Wide(path_), 0100);
            EXPECT_TRUE(file.Write("new", 3));
        }
        EXPECT_FALSE(fs::is_symlink(path_));
        EXPECT_EQ(Mode(path_), 0100u);
        EXPECT_EQ(ReadFile(path_), "new");
        EXPECT_EQ(ReadFile(target), "precious");
        EXPECT_FALSE(fs::exists(target.string() + ".no"));
        fs::remove(path_);
    }
}

TEST_F(NewFileTest, MissingDirectoryThrows) {
    EXPECT_THROW(NewFile(WideAt("missing/x"), 0600), qx::dsc::osdep::PosixError);
}

} // namespace
