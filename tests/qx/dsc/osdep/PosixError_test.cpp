/*
 * Tests PosixError and OSException. osError() is the errno at construction, and code() maps 0 to
 * 0, ENOENT to 7 and every other number shown to 42. what() is strerror's text, and File and Line
 * come from QX_THROW or QX_HERE. Described() puts the call and path in front of the text, and
 * ErrorText gives the system's text for any number. Most cases set errno by hand just before
 * constructing.
 */
#include "qx/dsc/osdep/PosixError.h"

#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using qx::dsc::osdep::OSException;
using qx::dsc::osdep::PosixError;
namespace ex = qx::dsc::exception;

TEST(PosixErrorTest, CodeFollowsTheErrorNumber) {
    struct Case {
        int error;
        std::int32_t code;
    };
    const Case cases[] = {{0, 0}, {ENOENT, 7}, {EACCES, 42}, {EINTR, 42}, {EEXIST, 42}, {9999, 42}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The expected text is taken from strerror before errno is set for the case.
        const std::string text = std::strerror(c.error);
        errno = c.error;
        // Built without a location, so Line() is 0 and File() is null.
        const PosixError e;
        EXPECT_EQ(e.osError(), c.error);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.Line(), 0);
        EXPECT_EQ(e.File(), nullptr);
    }
}

// The one errno text of the tree: the system's own, for any number.
TEST(PosixErrorTest, ErrorTextIsTheSystemsTextForAnyNumber) {
    const struct {
        int error;
        const char* text;
    } cases[] = {{ENOENT, "No such file or directory"},
                 {EACCES, "Permission denied"},
                 {ELOOP, "Too many levels of symbolic links"},
                 {9999, "Unknown error 9999"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_STREQ(qx::dsc::osdep::ErrorText(c.error).Data(), c.text);
    }
}

TEST(PosixErrorTest, ThrownAfterAFailingCall) {
    // A fresh directory from mkdtemp guarantees that "missing" does not exist inside it.
    char dir[] = "/tmp/h1-posixerror-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/missing";
    int line = 0;
    try {
        if (::open(missing.c_str(), O_RDONLY) < 0) {
            // Records the line of the QX_THROW just below, which Line() must report.
            line = __LINE__ + 1;
            QX_THROW(PosixError);
        }
        FAIL() << "opened a missing file";
    } catch (const OSException& e) {
        EXPECT_EQ(e.osError(), ENOENT);
        EXPECT_EQ(e.code(), 7);
        EXPECT_STREQ(e.what(), std::strerror(ENOENT));
        // File() is the path relative to the source tree, not an absolute path.
        EXPECT_STREQ(e.File(), "tests/qx/dsc/osdep/PosixError_test.cpp");
        EXPECT_EQ(e.Line(), line);
    }
    ASSERT_EQ(::rmdir(dir), 0);
}

// The same PosixError must be catchable as ex::Exception, keeping its code, and as std::exception.
TEST(PosixErrorTest, CaughtByEveryBase) {
    errno = EACCES;
    try {
        QX_THROW(PosixError);
    } catch (const ex::Exception& e) {
        EXPECT_EQ(e.code(), 42);
        EXPECT_STREQ(e.what(), std::strerror(EACCES));
    }
    errno = EPERM;
    try {
        QX_THROW(PosixError);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), std::strerror(EPERM));
    }
}

TEST(OSExceptionTest, KeepsMessageAndError) {
    try {
        // Here the message and the error number 12 are passed in explicitly instead of being read
        // from errno.
        QX_THROW(OSException, "Unable to start child", 12);
    } catch (const ex::Exception& e) {
        EXPECT_STREQ(e.what(), "Unable to start child");
        EXPECT_EQ(e.code(), 42);
        EXPECT_GT(e.Line(), 0);
        // The os error is still reachable after catching by the base, through dynamic_cast.
        const auto* os = dynamic_cast<const OSException*>(&e);
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(os->osError(), 12);
    }
}

} // namespace

// A stamped error names the call and the path before the text; what() stays the text alone.
TEST(PosixErrorTest, TheCallAndThePathAreNamed) {
    struct Case {
        const char* call;
        const char* path;
        int error;
        std::string described;
    };
    // An empty path drops the path and its space, leaving "kill: ". The path's bytes, 0xFF
    // included, are copied as given. With no call, the plain constructor is used, and Described()
    // is just the text.
    const Case cases[] = {
        {"mkdir", "/var/lib/x", EACCES, std::string("mkdir /var/lib/x: ") + std::strerror(EACCES)},
        {"kill", "", ESRCH, std::string("kill: ") + std::strerror(ESRCH)},
        {"open", "/a\xff b", ENOENT, std::string("open /a\xff b: ") + std::strerror(ENOENT)},
        {nullptr, "", EIO, std::strerror(EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described);
        errno = c.error;
        const qx::dsc::NString path(c.path);
        const PosixError e =
            c.call == nullptr ? PosixError(QX_HERE) : PosixError(c.call, path, QX_HERE);
        EXPECT_EQ(e.osError(), c.error);
        EXPECT_STREQ(e.what(), std::strerror(c.error));
        EXPECT_EQ(std::string(e.Described().Data()), c.described);
        EXPECT_STREQ(e.File(), "tests/qx/dsc/osdep/PosixError_test.cpp");
    }
}

// errno is taken before the path is copied: an allocation cannot change what is reported.
TEST(PosixErrorTest, TheErrorIsTheOneOfTheCall) {
    // The 4096-byte path is long enough that copying it allocates. errno is set after it is built,
    // right before the constructor.
    const qx::dsc::NString path(std::string(4096, 'p').c_str());
    errno = ENOTDIR;
    const PosixError e("openat", path, QX_HERE);
    EXPECT_EQ(e.osError(), ENOTDIR);
    EXPECT_EQ(e.path().Size(), 4096u);
}
