/*
 * Tests LogFile and GetPublicAppDataDirectory, each LogFile test in its own temporary directory
 * from TemporaryDirectoryTest, where At builds a path inside it and Wide turns that path into the
 * wide name LogFile takes. Wide text goes in through Write and is checked as bytes with ReadFile,
 * so the tests pin down the encoding and show that Write adds nothing to the text. Failures must
 * come out as PosixError carrying the errno of the failing call. Refusal of anything but a regular
 * file is checked on a live log and on a fresh constructor. A full file system is set up only
 * inside a forked child.
 */
#include "TestSupport.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A missing parent directory must fail the constructor with ENOENT, and the failed construction
// must leave nothing at the path.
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

// The earlier content is written first, so the log must open for appending without truncating.
// Each Write returns the number of bytes written, e.g. 2 for "a\n" and 11 for "no line end". An
// empty text writes and returns 0, and no separator or line end is ever added.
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

// The directory goes after construction, yet the next Write must still throw. So a write cannot
// rely only on a descriptor opened by the constructor, which would outlive the removal.
TEST_F(LogFileTest, WriteAfterTheDirectoryVanishedThrows) {
    fs::create_directory(At("sub"));
    LogFile log(WideAt("sub/history.log"));
    fs::remove_all(At("sub"));
    EXPECT_THROW(log.Write(WString(L"x\n")), qx::dsc::osdep::PosixError);
}

// What an attacker may leave at the log's name between two writes. Nothing behind it may be
// written to, followed or waited on; each write is refused with the errno shown.
TEST_F(LogFileTest, WhateverStandsInsteadOfARegularFileIsRefused) {
    // ELOOP is what open reports for a symbolic link as the last component under O_NOFOLLOW. ENXIO
    // is what a non-blocking write-only open of a FIFO with no reader reports. Each case names the
    // errno its write must fail with.
    const std::string path = At("history.log");
    const std::string target = At("target");
    struct Case {
        const char* what;
        std::function<void()> plant;
        int error;
    };
    // Shared by the "FIFO with a reader" planter and the cleanup after each case; -1 means no
    // reader is open.
    int reader = -1;
    const Case cases[] = {
        {"link to a file", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, ELOOP},
        {"dangling link", [&] { ASSERT_EQ(::symlink(At("absent").c_str(), path.c_str()), 0); },
         ELOOP},
        {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, ENXIO},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
             // O_NONBLOCK keeps this read-side open of the FIFO from blocking while there is no
             // writer.
             reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_NE(reader, -1);
         },
         EINVAL},
        {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The target is rewritten for every case, so the check after the rounds shows whether any
        // write went through a link.
        WriteFile(target, "precious\n");
        // The log is first made on a real regular file, which is then removed and replaced, so
        // round 0 tests a log that was valid when made.
        LogFile log(Wide(path));
        std::filesystem::remove(path);
        c.plant();
        for (int round = 0; round < 2; ++round) {
            try {
                // The second round checks that the constructor refuses it too.
                if (round == 0) {
                    log.Write(WString(L"line\n"));
                } else {
                    LogFile again(Wide(path));
                }
                // Reached only when neither the Write nor the constructor threw.
                ADD_FAILURE() << "round " << round << " accepted " << c.what;
            } catch (const qx::dsc::osdep::PosixError& error) {
                EXPECT_EQ(error.osError(), c.error) << "round " << round;
            }
        }
        EXPECT_EQ(ReadFile(target), "precious\n");
        // Following the dangling link would have created "absent".
        EXPECT_FALSE(Exists(At("absent")));
        if (reader != -1) {
            char byte = 0;
            // A non-blocking read returns 0 only when no writer holds the FIFO and no bytes are
            // queued. Data left behind, or a writer still open, would give something else.
            EXPECT_EQ(::read(reader, &byte, 1), 0) << "something reached the FIFO";
            ::close(reader);
            reader = -1;
        }
        std::filesystem::remove(path);
    }
}

// The code unit 0xDCE9 stands for the single undecodable byte 0xE9 and must come out as the four
// ASCII characters of "\xE9". Write's result counts the encoded bytes, not the wide characters.
TEST_F(LogFileTest, NamesAppearAsUtf8AndUndecodableBytesAsEscapes) {
    const std::string path = At("history.log");
    LogFile log(Wide(path));
    // Decoded from the bytes "caf\xC3\xA9" and "caf\xE9": the second is no UTF-8.
    WString text(L"Copied /tmp/caf\u00E9 and /tmp/caf");
    text.Append(1, static_cast<wchar_t>(0xDCE9));
    text.Append(L"\n");
    const std::string expected = "Copied /tmp/caf\xC3\xA9 and /tmp/caf\\xE9\n";
    EXPECT_EQ(log.Write(text), expected.size());
    EXPECT_EQ(ReadFile(path), expected);
}

// ScopedLocale puts the previous locale back when the test ends. In the "C" locale a locale-driven
// conversion could not carry these non-ASCII bytes, so FromNativeName and LogFile must together
// give back the exact bytes. The file must turn up under precisely the given name, or ReadFile
// would not find it.
TEST_F(LogFileTest, TheLogsOwnNameIsUsedByteExactlyInTheCLocale) {
    const ScopedLocale restore;
    std::setlocale(LC_ALL, "C");
    for (const std::string name : {"caf\xC3\xA9.log", "caf\xE9.log", "\xF0\x9F\x98\x80\xFF.log"}) {
        SCOPED_TRACE(name);
        const std::string path = At(name);
        LogFile log(qx::dsc::osdep::FromNativeName(path.c_str()));
        // 6 is the byte length of "entry\n".
        EXPECT_EQ(log.Write(WString(L"entry\n")), 6u);
        EXPECT_EQ(ReadFile(path), "entry\n");
    }
}

// A file system that fills up under the log: a write that does not reach the file, wholly or in
// part, is reported. The tiny tmpfs is mounted in a child's own mount namespace, so it vanishes
// with the child whatever happens.
TEST_F(LogFileTest, WriteReportsAFullFileSystem) {
    // The child reports through its exit status. CannotMount makes the parent skip the test
    // instead of failing it, and Failed + 1 to Failed + 3 tell the failure paths apart.
    enum ChildResult { Passed = 0, CannotMount = 10, Failed = 20 };
    const std::string mountPoint = At("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const struct {
        const char* what;
        std::size_t free; // bytes left free before the write
        std::size_t text;
    } cases[] = {
        {"nothing fits", 0, 100},
        // Whole pages, since tmpfs hands out space by the page.
        {"only the first part fits", 4096, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // A new mount namespace is made, and "/" is marked recursively private within it. This
            // keeps the 64 KiB tmpfs mount from propagating back to the parent's namespace. Any of
            // these steps failing counts as CannotMount.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
                ::_exit(CannotMount);
            }
            int result = Failed;
            try {
                const std::string logPath = mountPoint + "/history.log";
                // The log is made before the filler, so its own file already exists when space
                // runs out.
                LogFile log(Wide(logPath));
                // Fill the file system, then give back what the case leaves free.
                const std::string filler = mountPoint + "/filler";
                const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                const std::string block(4096, 'f');
                std::size_t filled = 0;
                // Blocks are written until write returns 0 or -1, which on a full tmpfs is ENOSPC.
                // filled counts only the bytes actually accepted.
                for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) {
                    filled += static_cast<std::size_t>(n);
                }
                // Truncating by c.free hands that much space back. With 0 nothing fits. With 4096
                // one page is free, so only the start of the 16384-byte text can land, and that
                // partial write must be reported too. filled must be at least c.free, or the
                // unsigned subtraction wraps.
                if (::ftruncate(fd, static_cast<off_t>(filled - c.free)) != 0) {
                    ::_exit(Failed + 1);
                }
                ::close(fd);
                try {
                    // A Write that returns normally leaves result at Failed, which is 20.
                    log.Write(WString(static_cast<std::uint32_t>(c.text), L'x'));
                } catch (const qx::dsc::osdep::PosixError& error) {
                    // Only a PosixError with ENOSPC passes; any other errno gives 22.
                    result = error.osError() == ENOSPC ? Passed : Failed + 2;
                }
            } catch (...) {
                // Covers anything else thrown, including from the LogFile constructor, as 23.
                result = Failed + 3;
            }
            ::_exit(result);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal fails here rather than being read as an exit code.
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == CannotMount) {
            // GTEST_SKIP returns from the test, so the remaining cases are skipped as well.
            GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root)";
        }
        EXPECT_EQ(WEXITSTATUS(status), Passed)
            << "20: no failure reported, 21: setup, 22: another errno, 23: another exception";
    }
}

// Only a value of QXPUBAPPDATADIR beginning with '/' replaces the default. Unset, empty and
// relative values all give the default, and a given value is kept as is, with no slash added or
// removed. The value's bytes are converted the same way as file names, with an undecodable byte
// becoming 0xDC00 plus that byte.
TEST(PublicAppDataDirectoryTest, OnlyAnAbsoluteValueIsTaken) {
    const struct {
        const char* value; // null: unset
        const wchar_t* expected;
    } cases[] = {
        {nullptr, L"/var/local/tarvane/"},
        {"", L"/var/local/tarvane/"},
        {"data", L"/var/local/tarvane/"},
        {"/opt/x", L"/opt/x"},
        {"/opt/y/", L"/opt/y/"},
        // The value's bytes, not the locale's reading of them.
        {"/opt/caf\xC3\xA9", L"/opt/caf\u00E9"},
        {"/opt/caf\xE9", L"/opt/caf\xDCE9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnvironment variable("QXPUBAPPDATADIR", c.value ? c.value : "");
        // To get a truly absent variable, as opposed to the empty-string case, the unset case
        // first sets the variable to "" and then removes it.
        if (!c.value) {
            unsetenv("QXPUBAPPDATADIR");
        }
        EXPECT_EQ(GetPublicAppDataDirectory().CompareExact(WString(c.expected)), 0);
    }
}

} // namespace
