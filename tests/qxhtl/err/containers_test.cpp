/*
 * Tests for qxerr::ByteString and qxerr::Array, containers that report failure through a
 * qxerr::Status argument. The checks cover how their capacity grows, and that a status already
 * holding an error makes a call return false without doing any work. They also check that a failed
 * allocation sets the memory-full error with its site members while the container keeps its
 * contents.
 */
#include "qxhtl/err/Array.h"
#include "qxhtl/err/ByteString.h"
#include "qxhtl/err/errdata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Let huge requests fail with null under AddressSanitizer as they do without it.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

std::string member(const qxerr::Status& s, const char* key) {
    const char* v = errdata_findMember(s.errorData(), key);
    std::size_t n = 0;
    const char* raw = errdata_getString(v, "<none>", &n);
    return std::string(raw, n);
}

// Checks the error a failed allocation writes: code -52000, its constant, file and component, and
// a positive line.
void expectMemoryFull(const qxerr::Status& s) {
    EXPECT_EQ(s.code(), -52000);
    EXPECT_EQ(member(s, "error_constant"), "qxapalerr_memoryFull");
    EXPECT_EQ(member(s, "file"), "qxhtl/err/Allocator.cpp");
    EXPECT_EQ(member(s, "component"), "resetqxconfig");
    EXPECT_GT(errdata_getInt(errdata_findMember(s.errorData(), "line"), 0), 0);
}

// The first block holds at least 127 bytes. Growth then takes the larger of the need and 1.5 times
// the current capacity: 200 beats 190, and one more byte moves 200 to 300.
TEST(ByteString, GrowthRule) {
    qxerr::Status s;
    qxerr::ByteString str;
    EXPECT_STREQ(str.c_str(), "");
    ASSERT_TRUE(str.assign("abc", s));
    EXPECT_EQ(str.capacity(), 127u); // at least 127
    EXPECT_STREQ(str.c_str(), "abc");
    const std::string n200(200, 'x');
    ASSERT_TRUE(str.assign(n200.c_str(), s));
    EXPECT_EQ(str.capacity(), 200u); // the need beats 1.5 x 127
    ASSERT_TRUE(str.append("y", 1, s));
    EXPECT_EQ(str.capacity(), 300u); // 1.5 x 200
    EXPECT_EQ(std::string(str.c_str()), n200 + "y");
    EXPECT_EQ(str.size(), 201u);
    EXPECT_EQ(s.code(), 0);
}

// The source lies inside the block being replaced, yet the result must still be 254 copies of 'a'.
TEST(ByteString, AppendFromItself) {
    qxerr::Status s;
    qxerr::ByteString str;
    ASSERT_TRUE(str.assign(std::string(127, 'a').c_str(), s));
    ASSERT_TRUE(str.append(str.c_str(), str.size(), s)); // forces a new block
    EXPECT_EQ(std::string(str.c_str()), std::string(254, 'a'));
}

// An error already held stops assign before any allocation and leaves the status as it was, with
// no data added.
TEST(ByteString, StatusHoldingAnErrorSuppressesWork) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(-3));
    qxerr::ByteString str;
    EXPECT_FALSE(str.assign("abc", s));
    EXPECT_EQ(str.capacity(), 0u);
    EXPECT_EQ(s.code(), -3);
    EXPECT_EQ(s.errorData(), nullptr);
}

// SIZE_MAX / 2 is refused by the container itself, while SIZE_MAX / 8 reaches the allocator, which
// returns null under the sanitizer option above. Both fail the same way and keep the old text.
TEST(ByteString, FailedAllocationSetsMemoryFullAndKeepsTheString) {
    qxerr::Status s;
    qxerr::ByteString str;
    ASSERT_TRUE(str.assign("keep", s));
    EXPECT_FALSE(str.reserve(SIZE_MAX / 2, s)); // refused before any arithmetic overflow
    expectMemoryFull(s);
    EXPECT_STREQ(str.c_str(), "keep");

    qxerr::Status real; // a request the allocator itself refuses
    EXPECT_FALSE(str.reserve(SIZE_MAX / 8, real));
    expectMemoryFull(real);
    EXPECT_STREQ(str.c_str(), "keep");
}

// A length near SIZE_MAX cannot be added to the current size, so the append fails and the
// memory-full error replaces the warning.
TEST(ByteString, WarningIsReplacedByMemoryFull) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(9));
    qxerr::ByteString str;
    EXPECT_FALSE(str.append("x", SIZE_MAX - 1, s));
    expectMemoryFull(s);
}

// Capacity starts at 8 and grows by half, 8 to 12 to 18, while a reserve beyond that step, 100, is
// taken exactly. Moved-in strings keep their text through every reallocation.
TEST(Array, GrowthRuleAndMoves) {
    qxerr::Status s;
    qxerr::Array<qxerr::ByteString> items;
    for (int i = 0; i < 9; ++i) {
        qxerr::ByteString str;
        ASSERT_TRUE(str.assign(std::to_string(i).c_str(), s));
        ASSERT_TRUE(items.push(std::move(str), s));
        EXPECT_EQ(items.capacity(), i < 8 ? 8u : 12u);
    }
    ASSERT_TRUE(items.reserve(13, s));
    EXPECT_EQ(items.capacity(), 18u);
    ASSERT_TRUE(items.reserve(100, s));
    EXPECT_EQ(items.capacity(), 100u);
    ASSERT_EQ(items.size(), 9u);
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(items[static_cast<std::size_t>(i)].equals(std::to_string(i).c_str()));
    }
}

// A refused reserve sets memory-full, after which push fails because the status holds an error.
// Size, element and capacity 8 are unchanged.
TEST(Array, FailuresLeaveTheArrayUnchanged) {
    qxerr::Status s;
    qxerr::Array<std::uint64_t> items;
    ASSERT_TRUE(items.push(1, s));
    EXPECT_FALSE(items.reserve(SIZE_MAX / 2, s));
    expectMemoryFull(s);
    EXPECT_FALSE(items.push(2, s)); // the status now holds an error
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], 1u);
    EXPECT_EQ(items.capacity(), 8u);
}

} // namespace
