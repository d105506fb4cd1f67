#include "qx/dsc/Exception.h"

#include "qx/dsc/AccessDenied.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/PosixError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace ex = qx::dsc::exception;
using qx::dsc::NString;

// One table row: name labels the trace, and what and code are the expected what() and code() of
// the thrown exception.
struct Expected {
    const char* name;
    std::function<void()> raise; // throws through QX_THROW on line `line`
    const char* what;
    std::int32_t code;
};

// Each RAISE lambda sets this just before it throws, and the catch reads it. It is a global
// because RAISE's lambdas capture nothing. The __LINE__ and the throw come from one RAISE
// expansion, and the test expects the stamped Line to equal this value.
int g_throwLine = 0;

// Each thrower records the line of its QX_THROW so the stamped location can be checked.
#define RAISE(...)                                                                                 \
    [] {                                                                                           \
        g_throwLine = __LINE__;                                                                    \
        QX_THROW(__VA_ARGS__);                                                                     \
    }

// Each case is raised twice. It is first caught as ex::Exception to check text, code, file and
// line; the stamped file must equal this test's path exactly as written.
TEST(ExceptionTest, EveryClassAnswersItsTextAndCode) {
    const Expected cases[] = {
        {"OutOfRange", RAISE(ex::OutOfRange), "Out of range", -1967362041},
        {"BufferOverflow", RAISE(ex::BufferOverflow), "Buffer overflowed", -1967362025},
        {"InvalidArgument", RAISE(ex::InvalidArgument), "Invalid argument(s)", -1967362033},
        {"InvalidSequence", RAISE(ex::InvalidSequence), "Invalid UTF8 encoding sequence",
         -1967362000},
        {"InvalidLocale", RAISE(ex::InvalidLocale), "Invalid locale", -1967362012},
        {"InvalidOperation", RAISE(ex::InvalidOperation), "Invalid operation", -1967362034},
        {"NonexistentException", RAISE(ex::NonexistentException), "The object does not exist",
         -1967362038},
        {"Timeout", RAISE(ex::Timeout), "Operation timed out", -1967362045},
        {"AccessDenied", RAISE(ex::AccessDenied, "Access denied: /etc/x"), "Access denied: /etc/x",
         -1967362023},
        {"ObjectAlreadyExists", RAISE(ex::ObjectAlreadyExists), "Object already exists",
         -1967362039},
        {"FileReadFailed", RAISE(ex::FileReadFailed), "Read file operation failed", -1967362030},
        {"FileWriteFailed", RAISE(ex::FileWriteFailed), "Write file operation failed", -1967362031},
        {"FileAlreadyExists", RAISE(ex::FileAlreadyExists), "File already exists", -1967362021},
        {"UnableToConvert", RAISE(ex::UnableToConvert), "Unable to convert.", -1967361996},
        {"Exception", RAISE(ex::Exception), "unspecified exception", -1},
        {"OSException", RAISE(qx::dsc::osdep::OSException, "device busy", 16), "device busy", 42},
        {"NotResolvedException", RAISE(qx::dsc::osdep::NotResolvedException),
         "Not able to resolve the network name or address", -1},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays false if raise returns without throwing, which the check after the try reports; a
        // throw of an unrelated type escapes the test and fails it.
        bool caught = false;
        try {
            c.raise();
        } catch (const ex::Exception& e) {
            caught = true;
            EXPECT_STREQ(e.what(), c.what);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.File(), "tests/qx/dsc/Exception_test.cpp");
            EXPECT_EQ(e.Line(), g_throwLine);
        }
        EXPECT_TRUE(caught);
        // The standard base catches the whole family too, with the same text.
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

// Exceptions constructed without QX_THROW carry no location: Line is 0 and File is null for the
// base class, the derived classes and both osdep classes.
TEST(ExceptionTest, WithoutALocationThereIsNone) {
    const std::unique_ptr<ex::Exception> all[] = {
        std::make_unique<ex::Exception>(),
        std::make_unique<ex::OutOfRange>(),
        std::make_unique<ex::UnableToConvert>(),
        std::make_unique<ex::AccessDenied>(NString("denied")),
        std::make_unique<qx::dsc::osdep::OSException>(NString("failed"), 5),
        std::make_unique<qx::dsc::osdep::NotResolvedException>(),
    };
    for (const auto& e : all) {
        SCOPED_TRACE(e->what());
        EXPECT_EQ(e->Line(), 0);
        EXPECT_EQ(e->File(), nullptr);
    }
}

// Copying duplicates the message into a new buffer. The what() pointers differ, line and code
// carry over, and after the original is destroyed the copy still reads its text; an OSException
// copy also keeps osError.
TEST(ExceptionTest, MessageCopiesOwnTheirText) {
    auto original =
        std::make_unique<ex::AccessDenied>(NString("Access denied: /var/lib/a"), QX_HERE);
    const ex::AccessDenied copy(*original);
    EXPECT_STREQ(copy.what(), original->what());
    EXPECT_NE(copy.what(), original->what());
    EXPECT_EQ(copy.Line(), original->Line());
    original.reset(); // the copy's text outlives the original
    EXPECT_STREQ(copy.what(), "Access denied: /var/lib/a");
    EXPECT_EQ(copy.code(), -1967362023);

    auto os = std::make_unique<qx::dsc::osdep::OSException>(NString("cannot spawn"), 11);
    const qx::dsc::osdep::OSException osCopy(*os);
    EXPECT_NE(osCopy.what(), os->what());
    os.reset();
    EXPECT_STREQ(osCopy.what(), "cannot spawn");
    EXPECT_EQ(osCopy.osError(), 11);
}

// The NString is a local of the try block and is destroyed as the exception unwinds out of it, so
// the catch can read the text only through the exception's own copy.
TEST(ExceptionTest, MessageOutlivesTheStringItWasBuiltFrom) {
    try {
        NString message("Access denied: ");
        message.Append("/root/secret");
        QX_THROW(ex::AccessDenied, message);
    } catch (const ex::Exception& e) {
        // The builder string is gone; the exception kept its own copy.
        EXPECT_STREQ(e.what(), "Access denied: /root/secret");
    }
}

} // namespace
