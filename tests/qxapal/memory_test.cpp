/*
 * Tests the allocation helper in two forms: a C-style error context and a bridge to Status. The
 * program's array new and delete are replaced by counting versions that two globals control. A
 * test can check that a call made no allocation, or set the fail flag just before the call so that
 * exactly the next one returns null. The context tests cover layout, shortening of component and
 * file, precedence of codes and the declared-size rule. The bridge tests move error data between
 * Status and the context in both directions.
 */
#include "qxapal/bridge.h"
#include "qxapal/memory.h"

#include "qxhtl/err/errdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Array allocations of this test program are counted, and the next one can be made to fail.
namespace {
// Raised by every replaced operator new[]; tests compare it before and after a call to prove that
// no allocation happened.
int g_arrayAllocations = 0;
// One-shot: countedAllocation clears it as it fails, so the next allocation after that succeeds
// again.
bool g_failNextArrayAllocation = false;

void* countedAllocation(std::size_t size) noexcept {
    ++g_arrayAllocations;
    if (g_failNextArrayAllocation) {
        g_failNextArrayAllocation = false;
        return nullptr;
    }
    // malloc(0) may return null, so a zero size is raised to one byte and null keeps meaning an
    // injected failure only.
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace

// The nothrow and throwing forms both go through the counter. The throwing form turns null into
// bad_alloc, as operator new[] requires.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedAllocation(size);
}
void* operator new[](std::size_t size) {
    void* p = countedAllocation(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
// Memory comes from malloc, so every array delete form releases it with free.
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// The decoded string value of key, or "<absent>". Unescaping never grows the text, so length + 1
// bytes suffice, and the resize trims at the written terminator.
std::string stringMember(const char* text, const char* key) {
    std::size_t length = 0;
    const char* raw = errdata_getString(errdata_findMember(text, key), nullptr, &length);
    if (raw == nullptr) {
        return "<absent>";
    }
    std::string out(length + 1, '\0');
    errdata_unescape(raw, length, out.data());
    out.resize(std::strlen(out.c_str()));
    return out;
}

TEST(AllocContext, CreatedZeroedApartFromItsSize) {
    AllocErrorContext context = qxapal_makeContext();
    // A default context reports size 216 and nothing else. Once size is cleared, every byte,
    // padding included, must be zero.
    EXPECT_EQ(context.size, 216u);
    context.size = 0;
    unsigned char bytes[sizeof context];
    std::memcpy(bytes, &context, sizeof bytes);
    for (unsigned char b : bytes) {
        ASSERT_EQ(b, 0);
    }
}

TEST(AllocContext, SetErrorCutsComponentAndFile) {
    AllocErrorContext context = qxapal_makeContext();
    std::string file;
    for (int i = 0; i < 130; ++i) {
        file += static_cast<char>('A' + i % 26);
    }
    // "resetqxconfig" is kept as its first 9 characters. The 130-character file keeps its first 49
    // characters, then "..", then its last 49 (from index 81), 100 characters in all.
    EXPECT_TRUE(qxapal_setError(&context, -52000, "resetqxconfig", file.c_str(), 12));
    EXPECT_EQ(context.code, -52000);
    EXPECT_STREQ(context.component, "resetqxco");
    EXPECT_EQ(std::string(context.file), file.substr(0, 49) + ".." + file.substr(81));
    EXPECT_EQ(std::strlen(context.file), 100u);
    EXPECT_EQ(context.line, 12u);

    AllocErrorContext exact = qxapal_makeContext();
    context.next = 5;
    const std::string hundred(100, 'h');
    // A file of exactly 100 characters is kept whole, and the unused part of the component is
    // zero-filled.
    EXPECT_TRUE(qxapal_setError(&exact, 3, "abc", hundred.c_str(), 1));
    EXPECT_EQ(std::string(exact.file), hundred);
    EXPECT_EQ(std::string(exact.component, sizeof exact.component),
              std::string("abc\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(exact.next, 0u);
}

TEST(AllocContext, PrecedenceOfCodes) {
    struct Case {
        std::int64_t start;
        std::int64_t code;
        bool taken;
        std::int64_t result;
    };
    // Precedence: a zero code accepts any nonzero code, a positive code gives way only to a
    // negative one (4 then 5 stays 4), and a negative code keeps its place. A refused call leaves
    // the context byte-for-byte unchanged.
    const Case cases[] = {{0, 0, false, 0},  {0, 4, true, 4},  {0, -1, true, -1},
                          {4, -1, true, -1}, {4, 5, false, 4}, {-3, -52000, false, -3},
                          {-3, 5, false, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " <- " + std::to_string(c.code));
        AllocErrorContext context = qxapal_makeContext();
        context.code = c.start;
        const AllocErrorContext before = context;
        EXPECT_EQ(qxapal_setError(&context, c.code, "comp", "file", 9), c.taken);
        EXPECT_EQ(context.code, c.result);
        if (!c.taken) {
            EXPECT_EQ(std::memcmp(&context, &before, sizeof context), 0);
        }
    }
}

TEST(AllocContext, SmallDeclaredSizeKeepsLocationUntouched) {
    // With a declared size of 200, below the full 216, setError records only the code; file, line,
    // component and next stay as they were.
    AllocErrorContext context = qxapal_makeContext(200);
    std::memset(context.file, 'x', sizeof context.file);
    context.line = 77;
    context.next = 8;
    EXPECT_TRUE(qxapal_setError(&context, -1, "comp", "file", 9));
    EXPECT_EQ(context.code, -1);
    EXPECT_EQ(context.file[0], 'x');
    EXPECT_EQ(context.component[0], '\0');
    EXPECT_EQ(context.line, 77u);
    EXPECT_EQ(context.next, 8u);
}

// When the context already holds an error, no allocation is attempted. A failed allocation records
// its own code, component and source location.
TEST(AllocContext, AllocateSkipsOnErrorAndReportsFailure) {
    AllocErrorContext context = qxapal_makeContext();
    context.code = -1;
    const int before = g_arrayAllocations;
    EXPECT_EQ(qxapal_allocate(255, &context), nullptr);
    EXPECT_EQ(g_arrayAllocations, before);
    EXPECT_EQ(context.code, -1);

    AllocErrorContext fresh = qxapal_makeContext();
    char* block = qxapal_allocate(255, &fresh);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(fresh.code, 0);
    delete[] block;

    g_failNextArrayAllocation = true;
    EXPECT_EQ(qxapal_allocate(255, &fresh), nullptr);
    EXPECT_EQ(fresh.code, -52000);
    EXPECT_STREQ(fresh.component, "resetqxco");
    EXPECT_STREQ(fresh.file, "qxapal/memory.cpp");
    EXPECT_GT(fresh.line, 0u);
}

// A failed allocation through the bridge gives error data that starts with file and line, with no
// error_constant member.
TEST(AllocBridge, FailureGivesMemoryFullWithLocationButNoConstant) {
    qxerr::Status status;
    g_failNextArrayAllocation = true;
    EXPECT_EQ(qxapal::allocate(255, status), nullptr);
    EXPECT_EQ(status.code(), -52000);
    const char* text = status.errorData();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind("{\"file\":\"qxapal/memory.cpp\",\"line\":", 0), 0u) << text;
    EXPECT_GT(errdata_getInt(errdata_findMember(text, "line"), 0), 0);
    EXPECT_EQ(stringMember(text, "component"), "resetqxco");
    EXPECT_EQ(errdata_findMember(text, "error_constant"), nullptr);
}

// An error already in the Status suppresses the allocation and keeps its code and data byte for
// byte.
TEST(AllocBridge, StatusHoldingAnErrorSuppressesTheAllocation) {
    qxerr::Status status;
    constexpr qxerr::ErrorSite site{"a/b.cpp", 3, "resetqxconfig", "k"};
    ASSERT_TRUE(status.setError(-52005, site));
    const std::string before = status.errorData();
    const int allocations = g_arrayAllocations;
    EXPECT_EQ(qxapal::allocate(255, status), nullptr);
    EXPECT_EQ(g_arrayAllocations, allocations);
    EXPECT_EQ(status.code(), -52005);
    EXPECT_EQ(std::string(status.errorData()), before);
}

// A positive code and its text survive a successful allocation, but a failure replaces both.
TEST(AllocBridge, WarningStaysOnSuccessAndGivesWayToFailure) {
    qxerr::Status status;
    ASSERT_TRUE(status.setCode(6));
    ASSERT_NE(status.setText("{\"w\":1}"), nullptr);
    char* block = qxapal::allocate(255, status);
    ASSERT_NE(block, nullptr);
    delete[] block;
    EXPECT_EQ(status.code(), 6);
    EXPECT_STREQ(status.errorData(), "{\"w\":1}");

    g_failNextArrayAllocation = true;
    EXPECT_EQ(qxapal::allocate(255, status), nullptr);
    EXPECT_EQ(status.code(), -52000);
    EXPECT_EQ(errdata_findMember(status.errorData(), "w"), nullptr);
    EXPECT_EQ(stringMember(status.errorData(), "file"), "qxapal/memory.cpp");
}

TEST(AllocBridge, StatusLocationIsCutIntoTheContext) {
    struct Case {
        const char* name;
        std::string file;   // raw JSON text of the file member
        std::string stored; // what the context keeps
    };
    const std::string tail(99, 't');
    // The context keeps the end of a long file path. For "long", 50 h, one x and 99 t leave the
    // final 100 characters, x plus 99 t. The escape rows pin down which escaped characters survive
    // when the cut lands near them.
    const Case cases[] = {
        {"short", "src/a.cpp", "src/a.cpp"},
        {"long", std::string(50, 'h') + "x" + tail, "x" + tail},
        // A cut inside the escape \\\\ skips its backslashes rather than split it.
        {"cut inside escape", std::string(20, 'h') + "\\\\" + tail, tail},
        {"cut before escape", std::string(20, 'h') + "\\\\" + tail.substr(1), tail.substr(1)},
        {"escape at cut", std::string(20, 'h') + "\\n" + tail.substr(1), "n" + tail.substr(1)},
        {"escape after cut", std::string(20, 'h') + "\\n" + tail.substr(2), "h\n" + tail.substr(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxerr::Status status;
        ASSERT_TRUE(status.setCode(-7));
        const std::string text =
            "{\"file\":\"" + c.file + "\",\"line\":42,\"component\":\"resetqxconfig\"}";
        ASSERT_NE(status.setText(text.c_str()), nullptr);
        AllocErrorContext context = qxapal_makeContext();
        qxapal::statusToContext(status, context);
        EXPECT_EQ(context.code, -7);
        EXPECT_EQ(std::string(context.file), c.stored);
        EXPECT_EQ(context.line, 42u);
        EXPECT_STREQ(context.component, "resetqxco");
    }
}

TEST(AllocBridge, ContextIntoStatus) {
    AllocErrorContext context = qxapal_makeContext();
    // 4000000000 lies beyond the signed 32-bit range and is still written as an unsigned number in
    // the error data.
    ASSERT_TRUE(qxapal_setError(&context, -9, "comp", "dir/file.cpp", 4000000000u));
    qxerr::Status status;
    qxapal::contextToStatus(context, status);
    EXPECT_EQ(status.code(), -9);
    EXPECT_STREQ(status.errorData(),
                 "{\"file\":\"dir/file.cpp\",\"line\":4000000000,\"component\":\"comp\"}");

    // A context with a declared size of 200 carries no location, so the Status gets only the code
    // and no error data.
    AllocErrorContext small = qxapal_makeContext(200);
    ASSERT_TRUE(qxapal_setError(&small, -9, "comp", "dir/file.cpp", 1));
    qxerr::Status codeOnly;
    qxapal::contextToStatus(small, codeOnly);
    EXPECT_EQ(codeOnly.code(), -9);
    EXPECT_EQ(codeOnly.errorData(), nullptr);
}

} // namespace
