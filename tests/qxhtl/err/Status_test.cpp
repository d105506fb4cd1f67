/*
 * Unit tests for qxerr::Status, which holds a result code plus optional JSON text, and for the
 * Exception and StatusScope types built on it. The tests fix the code rule: zero is success, a
 * positive code is a warning, a negative code is an error, and the first error sticks. They show
 * how setError writes the error site as JSON members into a buffer sized by a replaceable data
 * manager. They also cover buffer growth and freeing, how merges and copies pass on code and text,
 * and how Exception and StatusScope expose that text through what().
 */
#include "qxhtl/err/Status.h"

#include "qxhtl/err/Exception.h"
#include "qxhtl/err/StatusScope.h"
#include "qxhtl/err/errdata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Shared error site. Its fields are, in order, file, line, component and error constant, as the
// expected text in WritesTheFourMembersExactly shows.
constexpr qxerr::ErrorSite kSite{"qxdynlib/dynload.cpp", 77, "resetqxconfig",
                                 "qxapalerr_invalidParameter"};

// Pairs each start state (fresh, warning, error) with an incoming code. A fresh status takes any
// non-zero code, a warning gives way only to an error, and an error is never replaced, not even by
// the same code. taken is what setCode reports.
TEST(StatusSetCode, PrecedenceInEveryCombination) {
    struct Case {
        std::int32_t start; // 0 means fresh
        std::int32_t code;
        bool taken;
        std::int32_t result;
    };
    const Case cases[] = {
        {0, 0, false, 0},   {0, 5, true, 5},     {0, -3, true, -3},   {5, -3, true, -3},
        {5, 7, false, 5},   {5, 0, false, 5},    {-3, -7, false, -3}, {-3, 7, false, -3},
        {-3, 0, false, -3}, {-3, -3, false, -3}, {5, 5, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " <- " + std::to_string(c.code));
        qxerr::Status s;
        // A start of zero cannot be reached through setCode because zero is refused, so a fresh
        // status stands for it.
        if (c.start != 0) {
            ASSERT_TRUE(s.setCode(c.start));
        }
        EXPECT_EQ(s.setCode(c.code), c.taken);
        EXPECT_EQ(s.code(), c.result);
    }
}

// Warning 5 is taken, error -3 replaces it, and the later error -7 is refused. setCode alone makes
// no data buffer, so capacity stays 0 and errorData is null.
TEST(StatusSetCode, SequenceFromTheWarningToTheFirstError) {
    qxerr::Status s;
    EXPECT_TRUE(s.setCode(5));
    EXPECT_TRUE(s.setCode(-3));
    EXPECT_FALSE(s.setCode(-7));
    EXPECT_EQ(s.code(), -3);
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(s.errorData(), nullptr);
}

// A taken code keeps the existing buffer but resets its text to the empty object, with the 'J'
// marker still in the last byte.
TEST(StatusSetCode, TakenCodeResetsExistingData) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(4));
    ASSERT_NE(s.setText("{\"old\":1}"), nullptr);
    ASSERT_TRUE(s.setCode(-1));
    EXPECT_STREQ(s.errorData(), "{}");
    EXPECT_EQ(s.errorData()[s.capacity() - 1], 'J');
}

// complete reports whether every member fitted. The members appear in the order error_constant,
// file, line, component, and the first buffer has 512 bytes.
TEST(StatusSetError, WritesTheFourMembersExactly) {
    qxerr::Status s;
    bool complete = false;
    EXPECT_TRUE(s.setError(-52005, kSite, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(s.code(), -52005);
    EXPECT_STREQ(s.errorData(), "{\"error_constant\":\"qxapalerr_invalidParameter\","
                                "\"file\":\"qxdynlib/dynload.cpp\",\"line\":77,"
                                "\"component\":\"resetqxconfig\"}");
    EXPECT_EQ(s.capacity(), 512);
}

// A null component is left out rather than written, and a negative line is written as a signed
// number.
TEST(StatusSetError, SiteWithoutComponentAndNegativeLine) {
    constexpr qxerr::ErrorSite site{"f", -2, nullptr, "c"};
    qxerr::Status s;
    EXPECT_TRUE(s.setError(-1, site));
    EXPECT_STREQ(s.errorData(), "{\"error_constant\":\"c\",\"file\":\"f\",\"line\":-2}");
}

// An error already held makes setError return false, leaving both the code and the caller's text
// as they were.
TEST(StatusSetError, RefusedByAnErrorLeavesDataUnchanged) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(-3));
    ASSERT_NE(s.setText("{\"mine\":1}"), nullptr);
    EXPECT_FALSE(s.setError(-52005, kSite));
    EXPECT_EQ(s.code(), -3);
    EXPECT_STREQ(s.errorData(), "{\"mine\":1}");
}

// An error taken over a warning resets the text first, so the warning's members are gone and only
// the site members remain.
TEST(StatusSetError, ReplacesWarningData) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(2));
    ASSERT_NE(s.setText("{\"warning\":1}"), nullptr);
    EXPECT_TRUE(s.setError(-52005, kSite));
    EXPECT_EQ(errdata_findMember(s.errorData(), "warning"), nullptr);
    EXPECT_NE(errdata_findMember(s.errorData(), "error_constant"), nullptr);
}

// The text with a 1500-byte file name exceeds both 512 and 1024 bytes, so the buffer doubles twice
// to 2048 and every member is written.
TEST(StatusSetError, LongSiteGrowsTheBufferByDoubling) {
    const std::string file(1500, 'f');
    const qxerr::ErrorSite site{file.c_str(), 1, "c", "k"};
    qxerr::Status s;
    bool complete = false;
    EXPECT_TRUE(s.setError(-1, site, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(s.capacity(), 2048);
    EXPECT_EQ(std::string(s.errorData()), "{\"error_constant\":\"k\",\"file\":\"" + file +
                                              "\",\"line\":1,\"component\":\"c\"}");
}

// Passes the free request 0 and requests up to 512 to the default manager and refuses anything
// larger, so any growth past the first buffer fails.
bool refuseGrowth(qxerr::Status& status, std::int32_t size) {
    if (size == 0 || size <= 512) {
        return qxerr::defaultDataManager(status, size);
    }
    return false;
}

// With a 600-byte file name, error_constant fits in 512 bytes but file does not, and growth is
// refused. setError still returns true because the code was taken, complete turns false, and the
// members written before the failure stay.
TEST(StatusSetError, IncompleteWhenGrowthFails) {
    const std::string file(600, 'f');
    const qxerr::ErrorSite site{file.c_str(), 1, "c", "k"};
    qxerr::Status s(refuseGrowth);
    bool complete = true;
    EXPECT_TRUE(s.setError(-1, site, &complete));
    EXPECT_FALSE(complete);
    EXPECT_EQ(s.code(), -1);
    EXPECT_STREQ(s.errorData(), "{\"error_constant\":\"k\"}"); // what fitted stays
}

// Any positive request is rounded up to a power of two no smaller than 512: 1 gives 512, 513 gives
// 1024 and 1025 gives 2048. A new buffer starts as {} with the marker in its last byte.
TEST(DefaultDataManager, SizesArePowersOfTwoFrom512) {
    struct Case {
        std::int32_t request;
        std::int32_t capacity;
    };
    const Case cases[] = {{1, 512}, {512, 512}, {513, 1024}, {1024, 1024}, {1025, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        qxerr::Status s;
        ASSERT_TRUE(qxerr::defaultDataManager(s, c.request));
        EXPECT_EQ(s.capacity(), c.capacity);
        EXPECT_STREQ(s.errorData(), "{}");
        EXPECT_EQ(s.errorData()[c.capacity - 1], 'J');
    }
}

// Traces one buffer. A request of 100, below the current 512, keeps the same buffer. 513 moves to
// 1024 with the text kept and the marker rewritten at the new end. A negative request fails and
// changes nothing, and 0 frees the buffer.
TEST(DefaultDataManager, GrowthKeepsTextSmallerRequestsKeepBufferZeroFrees) {
    qxerr::Status s;
    ASSERT_NE(s.setText("{\"a\":1}"), nullptr);
    const char* first = s.errorData();
    EXPECT_TRUE(qxerr::defaultDataManager(s, 100));
    EXPECT_EQ(s.errorData(), first);
    EXPECT_TRUE(qxerr::defaultDataManager(s, 513));
    EXPECT_EQ(s.capacity(), 1024);
    EXPECT_STREQ(s.errorData(), "{\"a\":1}");
    EXPECT_EQ(s.errorData()[1023], 'J');
    EXPECT_FALSE(qxerr::defaultDataManager(s, -1));
    EXPECT_EQ(s.capacity(), 1024);
    EXPECT_TRUE(qxerr::defaultDataManager(s, 0));
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(s.errorData(), nullptr);
}

// appendPoint returns the closing brace of the text, where the next member goes, once the buffer
// has room for the requested bytes. growData doubles the buffer and returns the matching position
// in it. A null position or an oversized request gives null.
TEST(StatusData, AppendPointAndGrowData) {
    qxerr::Status s;
    EXPECT_EQ(s.growData(nullptr), nullptr);
    // A request this close to the int32 limit is refused with null, while the small request that
    // follows creates the 512-byte buffer.
    EXPECT_EQ(s.appendPoint(2147483646), nullptr);
    char* p = s.appendPoint(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s.capacity(), 512);
    EXPECT_EQ(p, s.errorData() + 1);
    p = errdata_addInt(p, "a", 1);
    // An offset is kept rather than the pointer because growData may move the text to a new block.
    // The returned position must sit at the same offset.
    const auto offset = p - s.errorData();
    p = s.growData(p);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s.capacity(), 1024);
    EXPECT_EQ(p - s.errorData(), offset);
    EXPECT_STREQ(s.errorData(), "{\"a\":1}");
    EXPECT_EQ(s.appendPoint(600), s.errorData() + 6);
    EXPECT_EQ(s.capacity(), 1024);
}

// setText(nullptr) writes the empty object and returns its closing brace. A 608-byte text gets a
// 1024-byte buffer, and the returned pointer is its last character.
TEST(StatusData, SetTextSizesTheBuffer) {
    qxerr::Status s;
    char* last = s.setText(nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, '}');
    EXPECT_STREQ(s.errorData(), "{}");
    const std::string big = "{\"a\":\"" + std::string(600, 'x') + "\"}";
    last = s.setText(big.c_str());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, s.errorData() + big.size() - 1);
    EXPECT_EQ(s.capacity(), 1024);
}

// Merging an error into a target with code 0 gives the target the source's code and hands over the
// buffer itself, with the same pointer and capacity, replacing the target's text. The source keeps
// its code but is left without a buffer.
TEST(StatusMerge, MergeMoveTakesTheBufferAndLeavesTheCode) {
    qxerr::Status source;
    ASSERT_TRUE(source.setError(-52005, kSite));
    const char* buffer = source.errorData();
    qxerr::Status target;
    ASSERT_NE(target.setText("{\"t\":1}"), nullptr);
    bool complete = false;
    EXPECT_TRUE(target.mergeMove(source, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(target.code(), -52005);
    EXPECT_EQ(target.errorData(), buffer);
    EXPECT_EQ(target.capacity(), 512);
    EXPECT_EQ(source.code(), -52005);
    EXPECT_EQ(source.errorData(), nullptr);
    EXPECT_EQ(source.capacity(), 0);
}

// A target already holding an error refuses the merge, so the source keeps its buffer. Merging a
// status into itself is refused as well.
TEST(StatusMerge, MergeMoveRefusedLeavesBoth) {
    qxerr::Status source;
    ASSERT_TRUE(source.setError(-52005, kSite));
    qxerr::Status target;
    ASSERT_TRUE(target.setCode(-1));
    EXPECT_FALSE(target.mergeMove(source));
    EXPECT_EQ(target.code(), -1);
    EXPECT_NE(source.errorData(), nullptr);
    EXPECT_FALSE(source.mergeMove(source)); // a status never merges into itself
    EXPECT_NE(source.errorData(), nullptr);
}

// Behaves like the default manager but has a different function address, so Status treats the two
// as different managers.
bool otherManager(qxerr::Status& status, std::int32_t size) {
    return qxerr::defaultDataManager(status, size);
}

// When the managers differ the buffer is not handed over. The target gets its own copy of the text
// and keeps the default manager.
TEST(StatusMerge, MergeMoveWithDifferentManagersCopies) {
    qxerr::Status source(otherManager);
    ASSERT_TRUE(source.setError(-52005, kSite));
    qxerr::Status target;
    EXPECT_TRUE(target.mergeMove(source));
    EXPECT_NE(target.errorData(), source.errorData());
    EXPECT_STREQ(target.errorData(), source.errorData());
    EXPECT_EQ(target.dataManager(), &qxerr::defaultDataManager);
}

// mergeCopy copies an error's text into a warned target. Merging a code-only error resets the
// warning's text to {} since there is nothing to copy, and once the target holds an error any
// further merge is refused.
TEST(StatusMerge, MergeCopyCopiesTextOrResets) {
    qxerr::Status source;
    ASSERT_TRUE(source.setError(-52005, kSite));
    qxerr::Status target;
    ASSERT_TRUE(target.setCode(1));
    EXPECT_TRUE(target.mergeCopy(source));
    EXPECT_EQ(target.code(), -52005);
    EXPECT_STREQ(target.errorData(), source.errorData());
    EXPECT_NE(target.errorData(), source.errorData());

    qxerr::Status codeOnly;
    ASSERT_TRUE(codeOnly.setCode(-8));
    qxerr::Status warned;
    ASSERT_TRUE(warned.setCode(3));
    ASSERT_NE(warned.setText("{\"w\":1}"), nullptr);
    EXPECT_TRUE(warned.mergeCopy(codeOnly));
    EXPECT_EQ(warned.code(), -8);
    EXPECT_STREQ(warned.errorData(), "{}");
    EXPECT_FALSE(warned.mergeCopy(source)); // the first error wins
}

// Copy construction and assignment give the copy its own buffer with the same text. Assigning a
// status with no buffer drops the target's buffer.
TEST(StatusCopy, CopyTakesTextAndCodeOrDropsBuffer) {
    qxerr::Status source;
    ASSERT_TRUE(source.setError(-52005, kSite));
    qxerr::Status copy(source);
    EXPECT_EQ(copy.code(), -52005);
    EXPECT_STREQ(copy.errorData(), source.errorData());
    EXPECT_NE(copy.errorData(), source.errorData());

    qxerr::Status plain;
    ASSERT_TRUE(plain.setCode(4));
    copy = plain;
    EXPECT_EQ(copy.code(), 4);
    EXPECT_EQ(copy.errorData(), nullptr);
    copy = source;
    EXPECT_STREQ(copy.errorData(), source.errorData());
}

// Constructing an Exception takes the status's buffer, leaving the status its code but no text.
// what() returns the JSON text through Exception, std::exception and ExceptionBase alike. A copied
// exception holds the text in separate storage.
TEST(QxerrException, WhatIsTheDataTextThroughEveryBase) {
    qxerr::Status s;
    ASSERT_TRUE(s.setError(-52005, kSite));
    const std::string text = s.errorData();
    qxerr::Exception e(s);
    EXPECT_EQ(s.code(), -52005);
    EXPECT_EQ(s.errorData(), nullptr);
    EXPECT_EQ(e.code(), -52005);
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_EQ(std::string(static_cast<const std::exception&>(e).what()), text);
    EXPECT_EQ(std::string(static_cast<const qxerr::ExceptionBase&>(e).what()), text);
    qxerr::Exception copy(e);
    EXPECT_EQ(std::string(copy.what()), text);
    EXPECT_NE(copy.what(), e.what());
}

// Without a buffer, what() is an empty string rather than null, both for a code-only status and
// for a default-constructed Exception.
TEST(QxerrException, WithoutDataWhatIsEmpty) {
    qxerr::Status s;
    ASSERT_TRUE(s.setCode(-1));
    const qxerr::Exception e(s);
    EXPECT_EQ(e.status().capacity(), 0);
    EXPECT_STREQ(e.what(), "");
    EXPECT_STREQ(qxerr::Exception().what(), "");
}

// The scope throws a qxerr::Exception when it ends holding an error. expected is read inside the
// scope because the exception takes the buffer away.
TEST(QxerrStatusScope, ThrowsForAnErrorWithItsData) {
    std::string expected;
    try {
        qxerr::StatusScope scope;
        ASSERT_TRUE(scope.setError(-52008, kSite));
        expected = scope.errorData();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), expected);
        const auto* qe = dynamic_cast<const qxerr::Exception*>(&e);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe->code(), -52008);
        return;
    }
    FAIL() << "no exception";
}

TEST(QxerrStatusScope, CodeOnlyErrorThrowsWithEmptyWhat) {
    try {
        qxerr::StatusScope scope;
        ASSERT_TRUE(scope.setCode(-52008));
    } catch (const qxerr::Exception& e) {
        EXPECT_EQ(e.code(), -52008);
        EXPECT_STREQ(e.what(), "");
        return;
    }
    FAIL() << "no exception";
}

// Only negative codes throw. A warning or an untouched scope ends quietly.
TEST(QxerrStatusScope, WarningAndSuccessDoNotThrow) {
    EXPECT_NO_THROW({
        qxerr::StatusScope scope;
        ASSERT_TRUE(scope.setCode(3));
    });
    EXPECT_NO_THROW({ qxerr::StatusScope scope; });
}

// While another exception is unwinding, the scope drops its own error instead of throwing. A
// second throw during unwinding would end the program through std::terminate.
TEST(QxerrStatusScope, ErrorDuringUnwindingIsDropped) {
    try {
        qxerr::StatusScope scope;
        ASSERT_TRUE(scope.setError(-52008, kSite));
        throw std::runtime_error("first");
    } catch (const qxerr::Exception&) {
        FAIL() << "the scope threw during unwinding";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

} // namespace
