/*
 * Tests ReadRealTimeFlag, which reads a given file and is true only for "1" with or without a
 * trailing newline. Anything else, a missing file or a directory gives false. IsRealTimeKernel
 * keeps its first answer from the flag file. SetRealTimeFlagPathForTests points it at another
 * file, and null points it back at /sys/kernel/realtime, after which it reads again.
 * SetRealTimeKernelOverride forces an answer, and None goes back to the file. Each fixture uses a
 * fresh temporary directory with the flag at "realtime" inside it.
 */
#include "qx/dsc/osdep/RealTimeKernel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qx::dsc::osdep {
namespace {

class RealTimeFlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qx-realtime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::remove(FlagPath().c_str());
        // rmdir succeeds only if the directory is empty, so any file a test leaves besides the
        // flag is reported.
        EXPECT_EQ(::rmdir(dir_.c_str()), 0) << "the test left files in " << dir_;
    }
    std::string FlagPath() const { return dir_ + "/realtime"; }
    void WriteFlag(const std::string& content) {
        // Mode "w" truncates, so each case replaces the previous content.
        FILE* file = std::fopen(FlagPath().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        ASSERT_EQ(std::fclose(file), 0);
    }

    std::string dir_;
};

TEST_F(RealTimeFlagTest, OnlyASingleOneByteMeansRealTime) {
    struct Case {
        const char* name;
        const char* content;
        bool expected;
    };
    const Case cases[] = {
        {"one", "1", true},   {"one with newline, as the kernel writes it", "1\n", true},
        {"zero", "0", false}, {"zero with newline", "0\n", false},
        {"empty", "", false}, {"other text", "yes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFlag(c.content);
        EXPECT_EQ(ReadRealTimeFlag(FlagPath().c_str()), c.expected);
    }
}

TEST_F(RealTimeFlagTest, MissingFileMeansNotRealTime) {
    EXPECT_FALSE(ReadRealTimeFlag(FlagPath().c_str()));
}

TEST_F(RealTimeFlagTest, DirectoryMeansNotRealTime) {
    EXPECT_FALSE(ReadRealTimeFlag(dir_.c_str()));
}

// IsRealTimeKernel pointed at the fixture's flag file; the kernel's file again afterwards.
class RealTimeCacheTest : public RealTimeFlagTest {
protected:
    void SetUp() override {
        RealTimeFlagTest::SetUp();
        flagPath_ = FlagPath();
        // None makes the answers come from the file and not from an earlier override.
        SetRealTimeKernelOverride(RealTimeOverride::None);
    }
    void TearDown() override {
        SetRealTimeFlagPathForTests(nullptr);
        RealTimeFlagTest::TearDown();
    }

    std::string flagPath_;
};

// The flag is read at the first question only: every lock of the process must agree on one answer,
// whatever happens to the file later.
TEST_F(RealTimeCacheTest, TheFirstAnswerStaysWhenTheFileChanges) {
    struct Case {
        const char* name;
        const char* first;
        const char* later; // null: the file is removed
        bool expected;
    };
    const Case cases[] = {
        {"real-time, then not", "1", "0", true},
        {"not, then real-time", "0", "1", false},
        {"real-time, then removed", "1", nullptr, true},
        {"missing, then real-time", nullptr, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(flagPath_.c_str());
        if (c.first != nullptr) {
            WriteFlag(c.first);
        }
        // Each case's first question must read this file, so setting the path must discard the
        // answer cached by the previous case. Otherwise "not, then real-time" would repeat the
        // true of the case before it.
        SetRealTimeFlagPathForTests(flagPath_.c_str());
        EXPECT_EQ(IsRealTimeKernel(), c.expected) << "the first question reads the file";
        if (c.later != nullptr) {
            WriteFlag(c.later);
        } else {
            std::remove(flagPath_.c_str());
        }
        // Confirms the file really changed, so an unchanged answer afterwards comes from the
        // cache.
        ASSERT_EQ(ReadRealTimeFlag(flagPath_.c_str()), c.later != nullptr && *c.later == '1');
        EXPECT_EQ(IsRealTimeKernel(), c.expected) << "a later question read the file again";
        EXPECT_EQ(IsRealTimeKernel(), c.expected);
    }
    SetRealTimeFlagPathForTests(nullptr);
    // Passing null brings back the kernel's file, and the next question must read it afresh.
    EXPECT_EQ(IsRealTimeKernel(), ReadRealTimeFlag("/sys/kernel/realtime"))
        << "the kernel's file is read again after the test";
}

class RealTimeOverrideTest : public ::testing::Test {
protected:
    // Every test ends with the override cleared, so later tests see the file's answer.
    void TearDown() override { SetRealTimeKernelOverride(RealTimeOverride::None); }
};

TEST_F(RealTimeOverrideTest, OverrideFixesTheAnswerAndNoneRestoresTheFile) {
    const bool fromFile = ReadRealTimeFlag("/sys/kernel/realtime");
    SetRealTimeKernelOverride(RealTimeOverride::RealTime);
    EXPECT_TRUE(IsRealTimeKernel());
    SetRealTimeKernelOverride(RealTimeOverride::NotRealTime);
    EXPECT_FALSE(IsRealTimeKernel());
    SetRealTimeKernelOverride(RealTimeOverride::None);
    EXPECT_EQ(IsRealTimeKernel(), fromFile);
}

TEST_F(RealTimeOverrideTest, ConcurrentFirstCallsAgreeWithTheFile) {
    const bool fromFile = ReadRealTimeFlag("/sys/kernel/realtime");
    // Eight threads ask at once; -1 marks an answer a thread never wrote.
    std::vector<int> answers(8, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&answers, i] { answers[i] = IsRealTimeKernel() ? 1 : 0; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int answer : answers) {
        EXPECT_EQ(answer, fromFile ? 1 : 0);
    }
}

} // namespace
} // namespace qx::dsc::osdep
