// The history log's one writer: exact bytes appended, failures raised or let go as asked, and the
// folders that may hold it.
#include "app/History.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Each test works in its own temporary directory. The directory is set to 0755 so every test
// starts from a mode that the group-and-others check accepts.
class HistoryLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed to it.
        std::string pattern = (fs::temp_directory_path() / "history-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ignored);
    }
    // Turns a native path into the WString form that HistoryLog::Open and UntrustedBackupFolders
    // take.
    qx::dsc::WString Wide(const std::string& path) const {
        return qx::dsc::osdep::FromNativeName(path.data(), path.size());
    }
    std::string Log() const {
        std::ifstream in(root_ + "/ResetHistory.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root_;
};

// Before Open, Write and Note write nothing and create no file. After Open, text that is already
// in the log is kept and new text goes after it. Both Write's wide text and Note's narrow bytes
// are appended with nothing added, not even a line end.
TEST_F(HistoryLogTest, AppendsExactlyWhatItIsGivenOnceOpen) {
    HistoryLog log;
    EXPECT_FALSE(log.IsOpen());
    log.Write(qx::dsc::WString(L"before opening\n"));
    log.Note("before opening\n");
    EXPECT_FALSE(fs::exists(root_ + "/ResetHistory.log"));

    std::ofstream(root_ + "/ResetHistory.log", std::ios::binary) << "earlier run\n";
    // Open returns nullopt when the log was opened. Otherwise it returns the reason the folder was
    // refused.
    ASSERT_EQ(log.Open(Wide(root_), Wide(root_)), std::nullopt);
    EXPECT_TRUE(log.IsOpen());
    log.Write(qx::dsc::WString(L"Reset finished.\n"));
    log.Note("Restored /var/local/n\xc3\xa4me\n");
    log.Write(qx::dsc::WString(L"no line end"));
    EXPECT_EQ(Log(), "earlier run\nReset finished.\nRestored /var/local/n\xc3\xa4me\nno line end");
}

TEST_F(HistoryLogTest, WriteRaisesAFailureThatNoteLetsGo) {
    HistoryLog log;
    ASSERT_EQ(log.Open(Wide(root_), Wide(root_)), std::nullopt);
    // Something that is no regular file now stands at the log's name.
    ASSERT_TRUE(fs::remove(root_ + "/ResetHistory.log"));
    ASSERT_TRUE(fs::create_directory(root_ + "/ResetHistory.log"));
    // The same failure is thrown by Write as the library's Exception, while Note swallows it.
    EXPECT_THROW(log.Write(qx::dsc::WString(L"lost\n")), qx::dsc::exception::Exception);
    EXPECT_NO_THROW(log.Note("lost\n"));
}

TEST_F(HistoryLogTest, ALinkAtTheLogsNameIsNotOpened) {
    std::ofstream(root_ + "/elsewhere", std::ios::binary) << "";
    // A symbolic link at the log's name makes Open throw rather than return a reason, and the log
    // stays closed.
    ASSERT_EQ(::symlink("elsewhere", (root_ + "/ResetHistory.log").c_str()), 0);
    HistoryLog log;
    EXPECT_THROW(log.Open(Wide(root_), Wide(root_)), qx::dsc::exception::Exception);
    EXPECT_FALSE(log.IsOpen());
}

TEST_F(HistoryLogTest, AFolderOthersCouldChangeGetsNoLog) {
    // A folder that group or others can write makes Open return a reason naming that folder. No
    // log file is created there.
    ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
    HistoryLog log;
    EXPECT_EQ(log.Open(Wide(root_), Wide(root_)), root_ + " is writable by group or others");
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(fs::exists(root_ + "/ResetHistory.log"));
}

// UntrustedBackupFolders returns nullopt when both folders are accepted. Otherwise it returns a
// reason naming one folder, and group write alone (0775) is enough to be named.
TEST_F(HistoryLogTest, FoldersOthersCouldChangeAreNamed) {
    const std::string data = root_ + "/data";
    const std::string backups = data + "/ResetConfigs";
    ASSERT_TRUE(fs::create_directories(backups));
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(backups.c_str(), 0755), 0);
    EXPECT_EQ(UntrustedBackupFolders(Wide(data), Wide(backups)), std::nullopt);

    ASSERT_EQ(::chmod(backups.c_str(), 0777), 0);
    EXPECT_EQ(UntrustedBackupFolders(Wide(data), Wide(backups)),
              backups + " is writable by group or others");
    // The data directory is looked at first.
    ASSERT_EQ(::chmod(data.c_str(), 0775), 0);
    EXPECT_EQ(UntrustedBackupFolders(Wide(data), Wide(backups)),
              data + " is writable by group or others");
}

} // namespace
