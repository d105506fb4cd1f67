#include "TestSupport.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using qx::dsc::WString;
using qx::dsc::osdep::GetPublicAppDataDirectory;
using qx::dsc::osdep::LogFile;
using namespace qx::dsc::osdep::test;

namespace {

using LogFileTest = TemporaryDirectoryTest;

TEST_F(LogFileTest, ConstructionCreatesAnEmptyFile) {
    const std::string path = At("history.log");
    LogFile log(Wide(path));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(LogFileTest, MissingDirectoryThrowsPosixError) {
    const std::string path = At("missing/history.log");
    try {
        LogFile log(Wide(path));
        FAIL() << "constructed on a missing directory";
    } catch (const qx::dsc::osdep::PosixError& error) {
        EXPECT_EQ(error.osError(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogFileTest, WritesAppendAfterExistingContentWithNothingAdded) {
    const std::string path = At("history.log");
    std::ofstream(path) << "earlier run\n";
    LogFile log(Wide(path));
    EXPECT_EQ(log.Write(WString(L"a\n")), 2u);
    EXPECT_EQ(log.Write(WString(L"b\n")), 2u);
    EXPECT_EQ(log.Write(WString(L"no line end")), 11u);
    EXPECT_EQ(log.Write(WString()), 0u);
    EXPECT_EQ(ReadFile(path), "earlier run\na\nb\nno line end");
}

TEST_F(LogFileTest, WriteAfterTheDirectoryVanishedThrows) {
    fs::create_directory(At("sub"));
    LogFile log(WideAt("sub/history.log"));
    fs::remove_all(At("sub"));
    EXPECT_THROW(log.Write(WString(L"x\n")), qx::dsc::osdep::PosixError);
}

TEST(PublicAppDataDirectoryTest, OnlyAnAbsoluteValueIsTaken) {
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
        ScopedEnvironment variable("QXPUBAPPDATADIR", c.value ? c.value : "");
        if (!c.value) {
            unsetenv("QXPUBAPPDATADIR");
        }
        EXPECT_EQ(GetPublicAppDataDirectory().CompareExact(WString(c.expected)), 0);
    }
}

} // namespace
