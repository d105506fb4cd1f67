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

namespace {

class NewFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/newfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ / "script";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    mode_t Mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
    fs::path dir_, path_;
};

TEST_F(NewFileTest, ExactModeWhateverTheUmask) {
    const mode_t old = umask(0077);
    {
        NewFile file(WString(path_.c_str()), 0644);
        EXPECT_TRUE(file.Write("abc", 3));
        EXPECT_TRUE(file.Close());
        EXPECT_FALSE(file.Close()) << "a second close has nothing to close";
    }
    umask(old);
    EXPECT_EQ(Mode(path_), 0644u);
    EXPECT_EQ(Read(path_), "abc");
}

TEST_F(NewFileTest, WhateverStoodThereIsReplacedNeverFollowed) {
    const fs::path target = dir_ / "precious";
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
             fs::create_directories(at / "sub");
             fs::create_symlink(t, at / "sub" / "link");
         }},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(path_, target);
        {
            NewFile file(WString(path_.c_str()), 0100);
            EXPECT_TRUE(file.Write("new", 3));
        }
        EXPECT_FALSE(fs::is_symlink(path_));
        EXPECT_EQ(Mode(path_), 0100u);
        EXPECT_EQ(Read(path_), "new");
        EXPECT_EQ(Read(target), "precious");
        EXPECT_FALSE(fs::exists(target.string() + ".no"));
        fs::remove(path_);
    }
}

TEST_F(NewFileTest, MissingDirectoryThrows) {
    EXPECT_THROW(NewFile(WString((dir_ / "missing" / "x").c_str()), 0600),
                 qx::dsc::osdep::PosixError);
}

} // namespace
