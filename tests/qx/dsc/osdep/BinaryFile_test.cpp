/*
 * Tests BinaryFile, a wrapper that owns one POSIX file descriptor, and the free functions
 * OpenFlags, CloseDescriptor and CloseStream. Each test makes files under the fixture's temporary
 * directory, opens them through BinaryFile and checks the results with fcntl queries and plain
 * stdio reads. The close tests set a process-wide real-time kernel override, and TearDown resets
 * it so later tests see the default. A sync on close is made visible by closing /dev/null or
 * pipes, where fsync fails with EINVAL.
 */
#include "qx/dsc/osdep/BinaryFile.h"

#include "TestSupport.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RealTimeKernel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qx::dsc::osdep {
namespace {

using test::ScopedUmask;
using test::Wide;

class BinaryFileTest : public test::TemporaryDirectoryTest {
protected:
    // The override is process-wide, so it is reset before the base class removes the directory;
    // without this, one test's forced kernel kind would carry into the next test.
    void TearDown() override {
        SetRealTimeKernelOverride(RealTimeOverride::None);
        TemporaryDirectoryTest::TearDown();
    }

    // Truncates or creates the file in binary mode. An ASSERT failure here returns only from this
    // helper, not from the calling test.
    void WriteFile(const std::string& path, const std::string& content) {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        ASSERT_EQ(std::fclose(file), 0);
    }

    // Reads 256 bytes at a time until fread returns 0. A file that cannot be opened reads as an
    // empty string, which lets tests compare content without a separate existence check.
    std::string ReadFile(const std::string& path) {
        std::string content;
        if (FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
            char buffer[256];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
                content.append(buffer, n);
            }
            std::fclose(file);
        }
        return content;
    }

    // O_ACCMODE masks out status flags such as O_APPEND, leaving exactly O_RDONLY, O_WRONLY or
    // O_RDWR for comparison.
    static int AccessMode(int descriptor) { return ::fcntl(descriptor, F_GETFL) & O_ACCMODE; }
    // F_GETFD returns -1 on a descriptor that is not open, so this tells open from closed without
    // changing the descriptor.
    static bool IsOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }
};

// The table shows how option bits map to flags: 0 and 1 both give read-only, 2 write-only, 4
// read-write, 8 truncate and 16 create. Bits combine by OR, so 28 = 4|8|16 gives
// O_RDWR|O_TRUNC|O_CREAT. Bit 32 in the last case adds no flag.
TEST(BinaryFileFlagsTest, OptionBitsMapToOpenFlags) {
    struct Case {
        std::uint32_t options;
        int flags;
    };
    const Case cases[] = {
        {0, O_RDONLY},
        {1, O_RDONLY},
        {2, O_WRONLY},
        {4, O_RDWR},
        {8, O_TRUNC},
        {16, O_CREAT},
        {28, O_RDWR | O_TRUNC | O_CREAT},
        {20, O_RDWR | O_CREAT},
        {2 | 16 | 32, O_WRONLY | O_CREAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(OpenFlags(c.options), c.flags);
    }
}

// Options 28 create the file; the expected mode is 0600 with the umask bits removed. For example,
// umask 0277 clears the owner's write bit and leaves 0400. Each case uses a fresh name because an
// existing file keeps its old mode.
TEST_F(BinaryFileTest, CreatedFilesGet0600LessTheUmask) {
    struct Case {
        mode_t umask;
        int mode;
    };
    const Case cases[] = {{0077, 0600}, {0, 0600}, {0277, 0400}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        const std::string path = At("created" + std::to_string(index++));
        ScopedUmask mask(c.umask);
        BinaryFile file(Wide(path), 28, false);
        EXPECT_NE(file.Descriptor(), -1);
        EXPECT_EQ(ModeOf(path), c.mode);
    }
}

// Options 20 (read-write, create) leave the old bytes in place. Options 28 add truncation, so
// writing "new" leaves exactly "new" rather than "newp me".
TEST_F(BinaryFileTest, TruncateOnlyWhenAsked) {
    const std::string path = At("data");
    WriteFile(path, "keep me");
    {
        BinaryFile file(Wide(path), 20, false);
        EXPECT_EQ(AccessMode(file.Descriptor()), O_RDWR);
    }
    EXPECT_EQ(ReadFile(path), "keep me");
    {
        BinaryFile file(Wide(path), 28, false);
        EXPECT_EQ(file.Write("new", 3), 3);
    }
    EXPECT_EQ(ReadFile(path), "new");
}

// Options 0 and 1 both open read-only. A second Read at end of file returns 0, and Write on the
// read-only descriptor returns -1 without changing the file.
TEST_F(BinaryFileTest, ReadOnlyByDefault) {
    const std::string path = At("data");
    WriteFile(path, "abc");
    for (std::uint32_t options : {0u, 1u}) {
        SCOPED_TRACE(options);
        BinaryFile file(Wide(path), options, false);
        EXPECT_EQ(AccessMode(file.Descriptor()), O_RDONLY);
        // Zero-filled so the three bytes read form a terminated string for the comparison.
        char buffer[8] = {};
        EXPECT_EQ(file.Read(buffer, sizeof buffer), 3);
        EXPECT_EQ(std::string(buffer), "abc");
        EXPECT_EQ(file.Read(buffer, sizeof buffer), 0) << "end of file";
        EXPECT_EQ(file.Write("x", 1), -1);
    }
    EXPECT_EQ(ReadFile(path), "abc");
}

// With the last constructor argument false, a failed open throws PosixError carrying ENOENT. With
// true, the object is left empty at descriptor -1: Read and Write on it return -1, and Close
// returns 0.
TEST_F(BinaryFileTest, FailedOpenThrowsOrLeavesAnEmptyObject) {
    const WString missing = WideAt("missing");
    try {
        BinaryFile file(missing, 1, false);
        FAIL() << "no exception";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.osError(), ENOENT);
        EXPECT_EQ(error.code(), 7);
    }

    BinaryFile quiet(missing, 1, true);
    EXPECT_EQ(quiet.Descriptor(), -1);
    char buffer[4];
    EXPECT_EQ(quiet.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(quiet.Write(buffer, sizeof buffer), -1);
    EXPECT_EQ(quiet.Close(), 0) << "nothing to close";
}

// A failed Open on an empty object sets errno from the open. Open on an object that already holds
// a descriptor returns -1 with EINVAL and keeps the held descriptor open.
TEST_F(BinaryFileTest, OpenRefusesAnObjectThatHoldsAFile) {
    const std::string path = At("data");
    WriteFile(path, "abc");
    BinaryFile file;
    EXPECT_EQ(file.Descriptor(), -1);
    EXPECT_EQ(file.Open(WideAt("missing"), 1), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(file.Open(Wide(path), 1), 0);
    const int held = file.Descriptor();
    // Cleared so that the EINVAL checked below can only come from the refused Open.
    errno = 0;
    EXPECT_EQ(file.Open(Wide(path), 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file.Descriptor(), held);
    EXPECT_TRUE(IsOpen(held));
}

// Move construction and move assignment hand over the descriptor and leave the source at -1. After
// the block only third held it, and its destruction closed it.
TEST_F(BinaryFileTest, OwnershipMovesAndIsReleasedOnce) {
    const std::string path = At("data");
    WriteFile(path, "abc");
    int descriptor = -1;
    {
        BinaryFile first(Wide(path), 1, false);
        descriptor = first.Descriptor();
        BinaryFile second(std::move(first));
        EXPECT_EQ(first.Descriptor(), -1);
        EXPECT_EQ(second.Descriptor(), descriptor);
        BinaryFile third;
        third = std::move(second);
        EXPECT_EQ(third.Descriptor(), descriptor);
        EXPECT_TRUE(IsOpen(descriptor));
    }
    EXPECT_FALSE(IsOpen(descriptor));
}

// fsync fails with EINVAL on /dev/null and on pipes, which makes a sync visible in the result.
TEST_F(BinaryFileTest, CloseSyncsWritableFilesOnlyOnARealTimeKernel) {
    // Write-capable options (2, 4) on a real-time kernel make Close sync, and /dev/null's EINVAL
    // turns the result into -1. Read-only options, or an ordinary kernel, skip the sync and return
    // 0. In every case the descriptor is closed.
    struct Case {
        const char* name;
        RealTimeOverride kernel;
        std::uint32_t options;
        int result;
    };
    const Case cases[] = {
        {"real-time, written", RealTimeOverride::RealTime, 2, -1},
        {"real-time, read and written", RealTimeOverride::RealTime, 4, -1},
        {"real-time, read only", RealTimeOverride::RealTime, 1, 0},
        {"ordinary, written", RealTimeOverride::NotRealTime, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRealTimeKernelOverride(c.kernel);
        BinaryFile file(WString(L"/dev/null"), c.options, false);
        const int descriptor = file.Descriptor();
        EXPECT_EQ(file.Close(), c.result);
        EXPECT_EQ(file.Descriptor(), -1);
        EXPECT_FALSE(IsOpen(descriptor)) << "released even when the sync failed";
    }
}

// On a real-time kernel only the pipe's write end is synced, so only its close reports -1. Both
// ends are closed either way, and a descriptor of -1 gives -1.
TEST_F(BinaryFileTest, CloseDescriptorReleasesPipesEitherWay) {
    for (RealTimeOverride kernel : {RealTimeOverride::RealTime, RealTimeOverride::NotRealTime}) {
        SetRealTimeKernelOverride(kernel);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const bool realTime = kernel == RealTimeOverride::RealTime;
        EXPECT_EQ(CloseDescriptor(ends[1]), realTime ? -1 : 0) << "only the writable end syncs";
        EXPECT_EQ(CloseDescriptor(ends[0]), 0);
        EXPECT_FALSE(IsOpen(ends[0]));
        EXPECT_FALSE(IsOpen(ends[1]));
    }
    EXPECT_EQ(CloseDescriptor(-1), -1);
}

// CloseStream flushes the stdio buffer before closing, so the 8 bytes of "buffered" reach the pipe
// under both kernel kinds. Only the real-time kernel's fsync fails on the pipe, giving -1. A
// regular file syncs without error, and a null stream gives -1.
TEST_F(BinaryFileTest, CloseStreamFlushesAndSyncsOnlyOnARealTimeKernel) {
    for (RealTimeOverride kernel : {RealTimeOverride::RealTime, RealTimeOverride::NotRealTime}) {
        SetRealTimeKernelOverride(kernel);
        const bool realTime = kernel == RealTimeOverride::RealTime;
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        FILE* writer = ::fdopen(ends[1], "w");
        ASSERT_NE(writer, nullptr);
        ASSERT_GE(std::fputs("buffered", writer), 0);
        EXPECT_EQ(CloseStream(writer), realTime ? -1 : 0);
        char buffer[16] = {};
        // Reads at most 15 bytes so the buffer stays terminated; exactly 8 are expected, the
        // length of "buffered".
        EXPECT_EQ(::read(ends[0], buffer, sizeof buffer - 1), 8) << "the data was flushed";
        EXPECT_EQ(std::string(buffer), "buffered");
        FILE* reader = ::fdopen(ends[0], "r");
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(CloseStream(reader), 0) << "a read-only stream is never synced";
        EXPECT_FALSE(IsOpen(ends[0]));
        EXPECT_FALSE(IsOpen(ends[1]));
    }

    SetRealTimeKernelOverride(RealTimeOverride::RealTime);
    const std::string path = At("log");
    FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs("line\n", file);
    EXPECT_EQ(CloseStream(file), 0) << "a regular file syncs fine";
    EXPECT_EQ(ReadFile(path), "line\n");
    EXPECT_EQ(CloseStream(nullptr), -1);
}

} // namespace
} // namespace qx::dsc::osdep
