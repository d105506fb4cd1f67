/*
 * Runs the reset engine Core through a subclass whose steps return chosen statuses or throw, with
 * its data directory under a temporary folder. A script named killall sits first on PATH, and the
 * standard streams are redirected. The tests compare the console transcript with golden files,
 * check the exit status, the calls to killall, the history log and the mode of the backup folder,
 * and check how ReadYesNo reads answers.
 */
#include "app/Console.h"
#include "app/reset/Core.h"
#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using qx::dsc::WString;

namespace {

// Reads a whole file as bytes into a string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Redirects the standard streams for one test and restores them afterwards.
class ConsoleCapture {
public:
    // Swaps the buffers of cin, cout and cerr and keeps the old ones. Clearing cin drops an
    // end-of-input state left by a previous test.
    explicit ConsoleCapture(const std::string& input) : in_(input) {
        oldIn_ = std::cin.rdbuf(in_.rdbuf());
        oldOut_ = std::cout.rdbuf(out_.rdbuf());
        oldErr_ = std::cerr.rdbuf(err_.rdbuf());
        std::cin.clear();
    }
    // Puts the saved buffers back, so the global streams no longer point into this object's
    // streams once it is gone.
    ~ConsoleCapture() {
        std::cin.rdbuf(oldIn_);
        std::cout.rdbuf(oldOut_);
        std::cerr.rdbuf(oldErr_);
        std::cin.clear();
    }
    std::string Out() const { return out_.str(); }
    std::string Err() const { return err_.str(); }

private:
    std::istringstream in_;
    std::ostringstream out_, err_;
    std::streambuf* oldIn_;
    std::streambuf* oldOut_;
    std::streambuf* oldErr_;
};

// How a step ends: None and Status return the chosen status; the other two throw.
enum class Failure { None, Status, FamilyException, StdException };

// Aggregate order matters: {0, 0, -7} sets files to -7, and the fourth and fifth values choose
// whether stop or files throws.
struct Outcome {
    std::int32_t stop = 0;
    std::int32_t store = 0;
    std::int32_t files = 0;
    Failure stopFailure = Failure::None;
    Failure filesFailure = Failure::None;
};

// An engine whose steps report chosen statuses; its data lives under a temporary directory.
class TestCore : public Core {
public:
    TestCore(fs::path dataDirectory, Outcome outcome)
        : dataDirectory_(std::move(dataDirectory)), outcome_(outcome) {}

    WString GetDataDirectory() override { return WString(dataDirectory_.c_str()); }
    void ScheduleDeletion(const wchar_t*) override {}
    std::int32_t StopServices() override { return Report(outcome_.stopFailure, outcome_.stop); }
    std::int32_t ResetStoreData() override { return outcome_.store; }
    // Counts calls so the test can show the file reset runs exactly once in every case.
    std::int32_t ResetConfigurationFiles() override {
        ++filesCalls;
        return Report(outcome_.filesFailure, outcome_.files);
    }
    // Counts offers and answers 1.
    std::int32_t OfferReboot() override {
        ++rebootOffers;
        return 1;
    }
    WString GetDataDictionariesDirectory(const WString& base) override { return base; }

    int filesCalls = 0;
    int rebootOffers = 0;

private:
    // Both throwing cases leave the function, so no case falls through to the next.
    static std::int32_t Report(Failure failure, std::int32_t status) {
        switch (failure) {
        case Failure::FamilyException:
            QX_THROW(qx::dsc::exception::FileWriteFailed);
        case Failure::StdException:
            throw std::runtime_error("lookup failed");
        default:
            return status;
        }
    }

    fs::path dataDirectory_;
    Outcome outcome_;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/core_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // A stand-in for killall records its arguments, so that no real process is signalled.
        fs::create_directory(root_ / "bin");
        const fs::path killall = root_ / "bin" / "killall";
        // The script appends one line with its arguments to killall.calls each time it is run.
        // Owner-only permissions make it executable.
        std::ofstream(killall) << "#!/bin/sh\necho \"$@\" >> '"
                               << (root_ / "killall.calls").string() << "'\n";
        fs::permissions(killall, fs::perms::owner_all);
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Putting the temporary bin first makes this killall the one found by name. TearDown
        // restores the old PATH.
        setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(root_);
    }
    // Golden transcripts are read from the source tree, under TEST_SOURCE_DIR/golden.
    std::string Golden(const std::string& name) {
        return ReadText(fs::path(TEST_SOURCE_DIR) / "golden" / name);
    }

    fs::path root_;
    std::string oldPath_;
};

TEST_F(CoreTest, SequenceTranscriptsAndExitStatuses) {
    struct Case {
        const char* name;
        Outcome outcome;
        bool backupRootUsable;
        const char* golden;
        std::int32_t exitStatus;
    };
    // Exit status 5 when the backup folder cannot be made, even when every step also failed.
    // Status 6 when only a step failed, including a step that threw. Status 0 when all succeed.
    const Case cases[] = {
        {"all succeed", {}, true, "all_succeed.txt", 0},
        {"stop fails", {StatusFailure, 0, 0}, true, "stop_fails.txt", 6},
        {"store fails", {0, StatusFailure, 0}, true, "store_fails.txt", 6},
        {"files fail", {0, 0, -7}, true, "files_fail.txt", 6},
        {"store and files fail, store's code shown",
         {0, -3, -7},
         true,
         "store_and_files_fail.txt",
         6},
        {"backup fails", {}, false, "backup_fails.txt", 5},
        {"all fail", {StatusFailure, StatusFailure, StatusFailure}, false, "all_fail.txt", 5},
        {"stop throws a library exception",
         {0, 0, 0, Failure::FamilyException},
         true,
         "stop_fails.txt",
         6},
        {"files throw a standard exception",
         {0, StatusFailure, 0, Failure::None, Failure::StdException},
         true,
         "store_fails.txt",
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own data folder, named after the case, so no case sees another's
        // backups or log.
        const fs::path data = root_ / c.name;
        if (!c.backupRootUsable) {
            // A regular file where the data directory should be: nothing can be created below it.
            std::ofstream(data) << "x";
        }
        // The engine's data directory is one level below data, so a regular file at data blocks
        // it.
        TestCore core(data / "resetqxconfig", c.outcome);
        ConsoleCapture console("");
        const std::int32_t status = core.Execute();
        EXPECT_EQ(status, c.exitStatus);
        EXPECT_EQ(console.Out(), Golden(c.golden));
        EXPECT_EQ(core.filesCalls, 1) << "the file reset runs even when the store reset failed";
        EXPECT_EQ(core.rebootOffers, 1) << "the reboot is offered whatever happened before";
        // Only a thrown exception writes to standard error. A step that merely returns a failure
        // status leaves it empty.
        const bool threw = c.outcome.stopFailure == Failure::FamilyException ||
                           c.outcome.filesFailure == Failure::StdException;
        EXPECT_EQ(!console.Err().empty(), threw) << console.Err();
    }
    std::string calls;
    // Every Execute closes the setup tool once, with the same arguments, so killall.calls must
    // hold one identical line per case.
    for (size_t i = 0; i < std::size(cases); ++i) {
        calls += "-qw QXDravell.exe\n";
    }
    EXPECT_EQ(ReadText(root_ / "killall.calls"), calls) << "every run closes the setup tool first";
}

TEST_F(CoreTest, ExceptionTextGoesToStandardErrorWithItsLocation) {
    TestCore core(root_ / "data", {0, 0, 0, Failure::FamilyException});
    ConsoleCapture console("");
    EXPECT_EQ(core.RunSequence(), 0) << "the backup step succeeds: only the stop threw";
    EXPECT_NE(console.Err().find("Write file operation failed"), std::string::npos)
        << console.Err();
    EXPECT_NE(console.Err().find("Core_test.cpp:"), std::string::npos) << console.Err();
}

TEST_F(CoreTest, HistoryLogAndBackupDirectories) {
    // With umask 0 the mode of a created folder is exactly the mode the code asked for. The umask
    // is restored after the run.
    const mode_t oldUmask = umask(0);
    const fs::path data = root_ / "var" / "lib" / "resetqxconfig";
    TestCore core(data, {});
    ConsoleCapture console("");
    // A second call must give the same folder rather than a new one.
    const WString first = core.GetBackupDirectory();
    EXPECT_EQ(core.GetBackupDirectory().CompareExact(first), 0) << "created once per run";
    EXPECT_EQ(core.RunSequence(), 0);
    umask(oldUmask);

    const fs::path backupRoot = data / "ResetConfigs";
    EXPECT_EQ(fs::status(backupRoot).permissions() & fs::perms::all, fs::perms::owner_all)
        << "created without a mode: 0700 less the umask";
    const std::string log = ReadText(backupRoot / "ResetHistory.log");
    // The log must be exactly two lines: a start line and the closing line.
    EXPECT_EQ(log.rfind("Kelmant Utility started at: ", 0), 0u) << log;
    const std::string end = "\nReset finished. Ready to reboot system.\n";
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// ReadYesNo returns 1 for yes, 0 for no and -2 for anything else. Case is ignored and leading
// blanks and newlines are skipped. It reads one word, not a line, so "nO now" answers no, while
// "ye", "yess" and empty input give -2.
TEST(ReadYesNoTest, Answers) {
    const struct {
        const char* input;
        std::int32_t answer;
    } cases[] = {
        {"y\n", 1},   {"Yes\n", 1},   {"yEs", 1},  {"  \t\n YES\n", 1}, {"n\n", 0}, {"No\n", 0},
        {"ye\n", -2}, {"yess\n", -2}, {"1\n", -2}, {"ok\n", -2},        {"", -2},   {"nO now", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ConsoleCapture console(c.input);
        EXPECT_EQ(ReadYesNo(), c.answer);
    }
}

TEST(ReadYesNoTest, RestOfTheLineAnswersTheNextQuestion) {
    ConsoleCapture console("yes now\n");
    // "yes" answers this question, and "now" stays in the input for the next one.
    EXPECT_EQ(ReadYesNo(), 1);
    EXPECT_FALSE(InputEnded());
    EXPECT_EQ(ReadYesNo(), -2) << "'now' is neither yes nor no";
    EXPECT_FALSE(InputEnded());
    // Nothing is left to read, so the answer is -2 and InputEnded reports the end.
    EXPECT_EQ(ReadYesNo(), -2);
    EXPECT_TRUE(InputEnded()) << "the input has ended";
}

} // namespace
