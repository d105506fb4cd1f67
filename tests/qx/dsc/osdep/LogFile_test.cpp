#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using qx::dsc::WString;
using qx::dsc::osdep::GetPublicAppDataDirectory;
using qx::dsc::osdep::LogFile;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/logfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir_;
};

TEST_F(LogFileTest, ConstructionCreatesAnEmptyFile) {
    const fs::path path = dir_ / "history.log";
    LogFile log(WString(path.c_str()));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(LogFileTest, MissingDirectoryThrowsPosixError) {
    const fs::path path = dir_ / "missing" / "history.log";
    try {
        LogFile log(WString(path.c_str()));
        FAIL() << "constructed on a missing directory";
    } catch (const qx::dsc::osdep::PosixError& error) {
        EXPECT_EQ(error.osError(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogFileTest, WritesAppendAfterExistingContentWithNothingAdded) {
    const fs::path path = dir_ / "history.log";
    std::ofstream(path) << "earlier run\n";
    LogFile log(WString(path.c_str()));
    EXPECT_EQ(log.Write(WString(L"a\n")), 2u);
    EXPECT_EQ(log.Write(WString(L"b\n")), 2u);
    EXPECT_EQ(log.Write(WString(L"no line end")), 11u);
    EXPECT_EQ(log.Write(WString()), 0u);
    EXPECT_EQ(Read(path), "earlier run\na\nb\nno line end");
}

TEST_F(LogFileTest, WriteAfterTheDirectoryVanishedThrows) {
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
    LogFile log(WString((sub / "history.log").c_str()));
    fs::remove_all(sub);
    EXPECT_THROW(log.Write(WString(L"x\n")), qx::dsc::osdep::PosixError);
}

TEST(PublicAppDataDirectoryTest, OnlyAnAbsoluteValueIsTaken) {
    const char* saved = std::getenv("QXPUBAPPDATADIR");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        const char* value; // null: unset
        const wchar_t* expected;
    } cases[] = {
        {nullptr, L"/var/local/tarvane/"}, {"", L"/var/local/tarvane/"},
        {"data", L"/var/local/tarvane/"},  {"/opt/x", L"/opt/x"},
        {"/opt/y/", L"/opt/y/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("QXPUBAPPDATADIR", c.value, 1);
        } else {
            unsetenv("QXPUBAPPDATADIR");
        }
        EXPECT_EQ(GetPublicAppDataDirectory().CompareExact(WString(c.expected)), 0);
    }
    if (old) {
        setenv("QXPUBAPPDATADIR", old->c_str(), 1);
    } else {
        unsetenv("QXPUBAPPDATADIR");
    }
}

} // namespace
