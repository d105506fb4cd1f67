/*
 * Tests AbsTime, a signed 64-bit count of seconds from the start of 1904 plus an unsigned 64-bit
 * fraction in units of 2^-64, and its conversions. Arithmetic tests check carries and borrows
 * between the two words, 128-bit shifts and a rounded signed 64.64 product. Clock tests map
 * timespec and Unix seconds onto the 1904 origin and saturate at MinAbsTime and MaxAbsTime. The
 * AbsTimeToString fixture pins TZ to UTC for each test, then checks rendering with fractional
 * seconds, separators, suffixes, ordering, rounding, range failures, long output, local time and
 * formats taken from the locale environment.
 */
#include "qx/dsc/osdep/AbsTimeToString.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace qx::dsc::osdep {
namespace {

using test::Ascii;
using test::ScopedEnvironment;
using test::ScopedLocale;

// Half and Quarter are 2^63 and 2^62, i.e. 0.5 and 0.25 of a second in the fraction word.
constexpr std::uint64_t Half = std::uint64_t{1} << 63;
constexpr std::uint64_t Quarter = std::uint64_t{1} << 62;

// A fraction of a second in units of 2^-64.
std::uint64_t Fraction(double seconds) {
    // The factor is 2^64 and the cast truncates, so only values below 1 fit; 0.25 gives Quarter.
    return static_cast<std::uint64_t>(seconds * 18446744073709551616.0);
}

// The time of a UTC calendar reading.
AbsTime Utc(int year, unsigned month, unsigned day, int hour, int minute, int second,
            std::uint64_t fraction = 0) {
    using namespace std::chrono;
    // Days since 1970-01-01 in the proleptic Gregorian calendar of std::chrono, negative before
    // 1970, turned into Unix seconds and then moved to the 1904 origin.
    const std::int64_t days =
        sys_days{std::chrono::year{year} / month / day}.time_since_epoch().count();
    return AbsTime{fraction,
                   days * 86400 + hour * 3600 + minute * 60 + second + SecondsFrom1904To1970};
}

// Prints a raw AbsTime for failure messages, since the two words are hard to read from the default
// output.
std::string Text(const AbsTime& t) {
    return std::to_string(t.seconds) + " + " + std::to_string(t.fraction) + "/2^64";
}

TEST(AbsTimeArithmeticTest, AddAndSubtractCarryBetweenTheWords) {
    struct Case {
        const char* name;
        AbsTime a, b, sum, difference;
    };
    // Each value reads {fraction, seconds}: {Half,1}+{Half,2} is 1.5+2.5=4 with a carry out of the
    // fraction, and 1.5-2.5 is {0,-1}. Sums wrap instead of saturating, so MaxAbsTime plus one
    // step is MinAbsTime.
    const Case cases[] = {
        {"fraction carries into seconds", {UINT64_MAX, 0}, {1, 0}, {0, 1}, {UINT64_MAX - 1, 0}},
        {"halves", {Half, 1}, {Half, 2}, {0, 4}, {0, -1}},
        {"borrow below zero", {0, 0}, {1, 0}, {1, 0}, {UINT64_MAX, -1}},
        {"wraps at the maximum", MaxAbsTime, {1, 0}, MinAbsTime, {UINT64_MAX - 1, INT64_MAX}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a + c.b, c.sum) << Text(c.a + c.b);
        EXPECT_EQ(c.a - c.b, c.difference) << Text(c.a - c.b);
    }
}

TEST(AbsTimeArithmeticTest, ShiftMovesAcross128Bits) {
    struct Case {
        const char* name;
        AbsTime value;
        std::int32_t count;
        ShiftFill fill;
        AbsTime expected;
    };
    // A positive count shifts right toward the fraction and a negative one left toward the
    // seconds; 128 or more in either direction clears everything with Zeros, while Sign fills with
    // the sign bit, so -9 becomes all ones, {UINT64_MAX,-1}.
    const Case cases[] = {
        {"a whole number into the seconds word", {5, 0}, -64, ShiftFill::Zeros, {0, 5}},
        {"seconds into the fraction word", {0, 5}, 64, ShiftFill::Zeros, {5, 0}},
        {"right by one crosses the word boundary", {0, 1}, 1, ShiftFill::Zeros, {Half, 0}},
        {"left by one crosses the word boundary", {Half, 0}, -1, ShiftFill::Zeros, {0, 1}},
        {"logical right of a negative value", {0, -2}, 1, ShiftFill::Zeros, {0, INT64_MAX}},
        {"arithmetic right of a negative value", {0, -2}, 1, ShiftFill::Sign, {0, -1}},
        {"zero count", {7, 9}, 0, ShiftFill::Sign, {7, 9}},
        {"everything out to the right", {7, 9}, 128, ShiftFill::Zeros, {0, 0}},
        {"everything out to the left", {7, 9}, -200, ShiftFill::Zeros, {0, 0}},
        {"sign fill of everything", {0, -9}, 300, ShiftFill::Sign, {UINT64_MAX, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AbsTime result = Shift(c.value, c.count, c.fill);
        EXPECT_EQ(result, c.expected) << Text(result);
    }
}

TEST(AbsTimeArithmeticTest, MultiplyIsSigned64Dot64WithRounding) {
    const AbsTime oneAndHalf{Half, 1};
    // Negation is a subtraction from zero: -1.5 is {Half,-2}.
    const AbsTime minusOneAndHalf = AbsTime{} - oneAndHalf;
    struct Case {
        const char* name;
        AbsTime a, b, expected;
    };
    // Worked products: 1.5*10000000=15000000 and 3.25*4=13; the smallest step 2^-64 times 0.5 is
    // exactly half a step and rounds away from zero to one step, times 0.25 it is dropped, and
    // negated the half step rounds to -2^-64, i.e. {UINT64_MAX,-1}.
    const Case cases[] = {
        {"to 100-nanosecond ticks", oneAndHalf, {0, 10000000}, {0, 15000000}},
        {"fraction times whole", {Quarter, 3}, {0, 4}, {0, 13}},
        {"one negative operand", minusOneAndHalf, {0, 2}, {0, -3}},
        {"two negative operands", minusOneAndHalf, AbsTime{} - AbsTime{0, 2}, {0, 3}},
        {"half of the smallest step rounds up", {1, 0}, {Half, 0}, {1, 0}},
        {"a quarter of it is dropped", {1, 0}, {Quarter, 0}, {0, 0}},
        {"negative rounding is symmetric", AbsTime{} - AbsTime{1, 0}, {Half, 0}, {UINT64_MAX, -1}},
        {"by zero", MaxAbsTime, {0, 0}, {0, 0}},
        {"by one", {12345, -77}, {0, 1}, {12345, -77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AbsTime result = c.a * c.b;
        EXPECT_EQ(result, c.expected) << Text(result);
        EXPECT_EQ(c.b * c.a, c.expected) << "the product commutes";
    }
}

TEST(AbsTimeNowTest, ClockReadingMapsTo1904) {
    // Clock zero lies 2082844800 seconds after the 1904 origin; nanoseconds become the fraction,
    // and {-1, 250000000}, i.e. -0.75 s, lands one second earlier with a quarter fraction.
    EXPECT_EQ(AbsTimeFromTimespec(std::timespec{0, 0}), (AbsTime{0, 2082844800}));
    EXPECT_EQ(AbsTimeFromTimespec(std::timespec{1, 500000000}), (AbsTime{Half, 2082844801}));
    EXPECT_EQ(AbsTimeFromTimespec(std::timespec{-1, 250000000}), (AbsTime{Quarter, 2082844799}));

    // Bracketing Now() between two whole-second time() readings allows for a second ticking over
    // during the call.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const AbsTime now = Now();
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(now.seconds, before + SecondsFrom1904To1970);
    EXPECT_LE(now.seconds, after + SecondsFrom1904To1970);
}

// The largest Unix second whose 1904-based value still fits in int64.
constexpr std::int64_t LastUnixSecond = INT64_MAX - SecondsFrom1904To1970;

TEST(AbsTimeFromUnixTest, SumsBeyondTheRangeSaturate) {
    struct Case {
        const char* name;
        std::int64_t seconds, nanoseconds;
        AbsTime expected;
    };
    // AbsTimeFromUnix adds seconds and nanoseconds without overflowing on the way and saturates
    // outside the range. Worked case: INT64_MIN nanoseconds is -9223372036.854775808 s, so with
    // INT64_MAX seconds and SecondsFrom1904To1970 added the result is INT64_MAX-7140527237 seconds
    // and a 0.145224192 fraction.
    const Case cases[] = {
        {"the epoch", 0, 0, {0, SecondsFrom1904To1970}},
        {"a quarter before 1970", -1, 250000000, {Quarter, SecondsFrom1904To1970 - 1}},
        {"negative nanoseconds borrow a second", 1, -500000000, {Half, SecondsFrom1904To1970}},
        {"whole seconds in the nanoseconds carry",
         0,
         2500000000,
         {Half, SecondsFrom1904To1970 + 2}},
        {"the largest whole second", LastUnixSecond, 0, {0, INT64_MAX}},
        {"half a second into the largest one", LastUnixSecond, 500000000, {Half, INT64_MAX}},
        {"one second beyond", LastUnixSecond + 1, 0, MaxAbsTime},
        {"carried beyond by the nanoseconds", LastUnixSecond, 1000000000, MaxAbsTime},
        {"INT64_MAX seconds", INT64_MAX, 0, MaxAbsTime},
        {"INT64_MAX seconds and nanoseconds", INT64_MAX, INT64_MAX, MaxAbsTime},
        {"INT64_MAX seconds taken back into the range",
         INT64_MAX,
         INT64_MIN,
         {Fraction(0.145224192), INT64_MAX - 7140527237}},
        {"INT64_MIN seconds", INT64_MIN, 0, {0, INT64_MIN + SecondsFrom1904To1970}},
        {"INT64_MIN seconds less a nanosecond",
         INT64_MIN,
         -1,
         {Fraction(0.999999999), INT64_MIN + SecondsFrom1904To1970 - 1}},
        {"one second above the smallest",
         INT64_MIN,
         -(SecondsFrom1904To1970 - 1) * 1000000000,
         {0, INT64_MIN + 1}},
        {"the smallest whole second", INT64_MIN, -SecondsFrom1904To1970 * 1000000000, MinAbsTime},
        {"a nanosecond below the smallest", INT64_MIN, -SecondsFrom1904To1970 * 1000000000 - 1,
         MinAbsTime},
        {"INT64_MIN seconds and nanoseconds", INT64_MIN, INT64_MIN, MinAbsTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AbsTime result = AbsTimeFromUnix(c.seconds, c.nanoseconds);
        EXPECT_EQ(result, c.expected) << Text(result);
    }
}

TEST(AbsTimeFromUnixTest, ClockReadingsSaturateToo) {
    // The timespec path saturates the same way.
    EXPECT_EQ(AbsTimeFromTimespec(std::timespec{INT64_MAX, 999999999}), MaxAbsTime);
    EXPECT_EQ(AbsTimeFromTimespec(std::timespec{LastUnixSecond, 0}), (AbsTime{0, INT64_MAX}));
    EXPECT_EQ(AbsTimeFromTimespec(std::timespec{INT64_MIN, 0}),
              (AbsTime{0, INT64_MIN + SecondsFrom1904To1970}));
}

// Every rendering test pins the zone; TZ is restored afterwards.
class AbsTimeToStringTest : public ::testing::Test {
protected:
    // UTC0 is a POSIX zone with no offset; tzset makes the C library reread TZ so local-time
    // conversions see it.
    void SetUp() override {
        zone_.emplace("TZ", "UTC0");
        ::tzset();
    }
    // The environment is restored first, so the following tzset picks up the saved zone instead of
    // UTC0.
    void TearDown() override {
        zone_.reset();
        ::tzset();
    }

    // Optional so the override exists only between SetUp and TearDown, not for the fixture's whole
    // lifetime.
    std::optional<ScopedEnvironment> zone_;
};

TEST_F(AbsTimeToStringTest, FractionsSeparatorsSuffixesAndOrder) {
    const AbsTime at5 = Utc(2024, 1, 8, 12, 0, 5);
    struct Case {
        const char* name;
        AbsTime time;
        const wchar_t* date;
        const wchar_t* time_;
        std::uint32_t digits;
        bool timeFirst;
        const wchar_t* suffix;
        std::int32_t separator;
        const char* expected;
    };
    // Arguments in order: time, date format, time format, fraction digits, local-time flag, time
    // first, suffix, separator, where 1 is '.', 2 is ',' and 0 the locale's point. Digits follow
    // each %S but not a bare S or %%S; at 0 digits a half second goes to the even second, so 5.5
    // shows 06 and 4.5 shows 04, while 5.9996 at 3 digits carries to 06.000. A suffix follows only
    // a time half.
    const Case cases[] = {
        {"point", at5 + AbsTime{Quarter, 0}, L"", L"%H:%M:%S", 3, false, nullptr, 1,
         "12:00:05.250"},
        {"comma", at5 + AbsTime{Quarter, 0}, L"", L"%H:%M:%S", 3, false, nullptr, 2,
         "12:00:05,250"},
        {"locale's point (C)", at5 + AbsTime{Quarter, 0}, L"", L"%H:%M:%S", 3, false, nullptr, 0,
         "12:00:05.250"},
        {"carry at 0.9996", at5 + AbsTime{Fraction(0.9996), 0}, L"", L"%H:%M:%S", 3, false, nullptr,
         1, "12:00:06.000"},
        {"carry of a fraction just below one", at5 + AbsTime{UINT64_MAX, 0}, L"", L"%H:%M:%S", 6,
         false, nullptr, 1, "12:00:06.000000"},
        {"zero-padded digits", at5 + AbsTime{Fraction(0.042), 0}, L"", L"%S", 3, false, nullptr, 1,
         "05.042"},
        {"six digits", at5 + AbsTime{Fraction(0.1234567), 0}, L"", L"%S", 6, false, nullptr, 1,
         "05.123457"},
        {"half to even upwards", at5 + AbsTime{Half, 0}, L"", L"%H:%M:%S", 0, false, nullptr, 1,
         "12:00:06"},
        {"half to even downwards", Utc(2024, 1, 8, 12, 0, 4, Half), L"", L"%H:%M:%S", 0, false,
         nullptr, 1, "12:00:04"},
        {"above half rounds up", Utc(2024, 1, 8, 12, 0, 4, Half + 1), L"", L"%S", 0, false, nullptr,
         1, "05"},
        {"every seconds field, not a bare S", at5 + AbsTime{Quarter, 0}, L"", L"%H%M%S S%S", 2,
         false, nullptr, 1, "120005.25 S05.25"},
        {"the # flag", at5 + AbsTime{Quarter, 0}, L"", L"%#S", 1, false, nullptr, 1, "05.3"},
        {"a literal percent before S", at5, L"", L"%%S %S", 1, false, nullptr, 1, "%S 05.0"},
        {"no time half takes no fraction", at5 + AbsTime{Fraction(0.9), 0}, L"%Y-%m-%d %S", L"", 3,
         false, nullptr, 1, "2024-01-08 05"},
        {"suffix after the time half", at5, L"%Y-%m-%d", L"%H:%M", 0, false, L"UTC", 1,
         "2024-01-08 12:00 UTC"},
        {"time first", at5, L"%Y-%m-%d", L"%H:%M", 0, true, L"UTC", 1, "12:00 UTC 2024-01-08"},
        {"empty suffix", at5, L"%Y-%m-%d", L"%H:%M", 0, false, L"", 1, "2024-01-08 12:00"},
        {"suffix without a time half", at5, L"%Y-%m-%d", L"", 0, true, L"UTC", 1, "2024-01-08"},
        {"no date half", at5, L"", L"%H:%M", 0, false, nullptr, 1, "12:00"},
        {"both halves empty", at5, L"", L"", 3, false, L"x", 1, ""},
        {"backup name in UTC", Utc(2024, 1, 8, 13, 7, 58), L"%Y_%m_%d_%H%M%S", L"", 0, false,
         nullptr, 0, "2024_01_08_130758"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ascii(AbsTimeToString(c.time, c.date, c.time_, c.digits, 0, c.timeFirst, c.suffix,
                                        c.separator)),
                  c.expected);
    }
}

TEST_F(AbsTimeToStringTest, TimesBefore1970ReadTheSecondTheyAreIn) {
    struct Case {
        const char* name;
        AbsTime time;
        std::uint32_t digits;
        const char* expected;
    };
    // Times before 1970 still show the second they fall in, such as 59.75, and rounding at 0
    // digits can carry them into 1970.
    const Case cases[] = {
        {"three quarters into the last second of 1969", Utc(1969, 12, 31, 23, 59, 59, 3 * Quarter),
         3, "1969-12-31 23:59:59.750"},
        {"rounded to the next second", Utc(1969, 12, 31, 23, 59, 59, 3 * Quarter), 0,
         "1970-01-01 00:00:00"},
        {"a half before the epoch goes to the even second", Utc(1969, 12, 31, 23, 59, 59, Half), 0,
         "1970-01-01 00:00:00"},
        {"a half after an even second stays", Utc(1969, 12, 31, 23, 59, 58, Half), 0,
         "1969-12-31 23:59:58"},
        {"a quarter into 1900", Utc(1900, 6, 1, 0, 0, 1, Quarter), 2, "1900-06-01 00:00:01.25"},
        {"the 1904 origin", AbsTime{Quarter, 0}, 1, "1904-01-01 00:00:00.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ascii(AbsTimeToString(c.time, L"%Y-%m-%d", L"%H:%M:%S", c.digits, 0, false,
                                        nullptr, 1)),
                  c.expected);
    }
}

TEST_F(AbsTimeToStringTest, ArgumentAndRangeFailures) {
    const AbsTime at5 = Utc(2024, 1, 8, 12, 0, 5);
    // Seven digits is past the accepted six, and this check comes before the range check, so
    // MinAbsTime also gives InvalidArgument.
    EXPECT_THROW(AbsTimeToString(at5, L"", L"%S", 7, 0, false, nullptr, 1),
                 exception::InvalidArgument);
    EXPECT_THROW(AbsTimeToString(MinAbsTime, L"", L"%S", 7, 0, false, nullptr, 1),
                 exception::InvalidArgument)
        << "the digit count is checked before anything else";
    EXPECT_EQ(AbsTimeToString(MinAbsTime, nullptr, nullptr, 6, 1, false, nullptr, 0).Size(), 0u);
    // MaxAbsTime in UTC, a year beyond the broken-down form in local time, and a second just above
    // the smallest each throw OutOfRange.
    EXPECT_THROW(AbsTimeToString(MaxAbsTime, L"%Y", L"", 0, 0, false, nullptr, 1),
                 exception::OutOfRange);
    EXPECT_THROW(AbsTimeToString(AbsTime{0, INT64_MAX / 2}, L"%Y", L"", 0, 1, false, nullptr, 1),
                 exception::OutOfRange);
    EXPECT_THROW(AbsTimeToString(AbsTime{0, INT64_MIN + 1}, L"%Y", L"", 0, 0, false, nullptr, 1),
                 exception::OutOfRange);
}

// Times at the ends of the range have no broken-down form, or no Unix second at all: each fails
// with OutOfRange, in UTC and in local time, rounded or not, instead of overflowing on the way.
TEST_F(AbsTimeToStringTest, ExtremeTimesFailCleanly) {
    struct Case {
        const char* name;
        AbsTime time;
    };
    const Case cases[] = {
        {"the largest time", MaxAbsTime},
        {"the largest whole second", {0, INT64_MAX}},
        {"half a second below the largest", {Half, INT64_MAX - 1}},
        {"just above the smallest", {1, INT64_MIN}},
        {"the smallest second with a fraction rounding up", {UINT64_MAX, INT64_MIN}},
        {"one second above the smallest", {0, INT64_MIN + 1}},
        {"the smallest Unix second", {0, INT64_MIN + SecondsFrom1904To1970}},
        {"a year beyond the broken-down form", {0, INT64_MAX / 2}},
    };
    for (const Case& c : cases) {
        // Each extreme is tried in UTC and local time, with and without fraction digits, because
        // rounding can push a time past the end.
        for (std::int32_t local : {0, 1}) {
            for (std::uint32_t digits : {0u, 3u}) {
                SCOPED_TRACE(::testing::Message() << c.name << ", local " << local << ", digits "
                                                  << digits << ": " << Text(c.time));
                EXPECT_THROW(AbsTimeToString(c.time, L"%Y-%m-%d", L"%H:%M:%S", digits, local, false,
                                             nullptr, 1),
                             exception::OutOfRange);
            }
        }
    }
    EXPECT_EQ(Ascii(AbsTimeToString(Utc(9999, 12, 31, 23, 59, 59, Half), L"%Y-%m-%d", L"%H:%M:%S",
                                    3, 0, false, nullptr, 1)),
              "9999-12-31 23:59:59.500")
        << "a far but ordinary time still shows";
}

TEST_F(AbsTimeToStringTest, LongResultsAreNeverCut) {
    const AbsTime at5 = Utc(2024, 1, 8, 12, 0, 5);
    WString format;
    std::string expected;
    // Each pass adds one date and a bar to the format and the same 11 characters to the expected
    // text.
    for (int i = 0; i < 200; ++i) {
        format.Append(L"%Y-%m-%d|");
        expected += "2024-01-08|";
    }
    const WString text = AbsTimeToString(at5, format.Data(), L"", 0, 0, false, nullptr, 1);
    EXPECT_EQ(Ascii(text), expected) << "2200 characters need more than the first 512 bytes";

    WString huge;
    // The expansion of 7000 %c fields is large enough that the renderer throws BufferOverflow
    // instead of returning cut text.
    for (int i = 0; i < 7000; ++i) {
        huge.Append(L"%c");
    }
    EXPECT_THROW(AbsTimeToString(at5, huge.Data(), L"", 0, 0, false, nullptr, 1),
                 exception::BufferOverflow);
}

TEST_F(AbsTimeToStringTest, BackupNameUsesLocalTime) {
    // A POSIX TZ with a negative offset lies east of UTC; this override nests inside the fixture's
    // and ends before TearDown restores it.
    ScopedEnvironment zone("TZ", "XYZ-3");
    ::tzset();
    // 10:07:58 UTC is 13:07:58 three hours east.
    EXPECT_EQ(Ascii(AbsTimeToString(Utc(2024, 1, 8, 10, 7, 58), L"%Y_%m_%d_%H%M%S", L"", 0, 1,
                                    false, nullptr, 0)),
              "2024_01_08_130758");
    EXPECT_EQ(Ascii(AbsTimeToString(Utc(2024, 1, 8, 10, 7, 58), L"%Y_%m_%d_%H%M%S", L"", 0, 0,
                                    false, nullptr, 0)),
              "2024_01_08_100758")
        << "localTime 0 shows UTC whatever the zone";
}

TEST_F(AbsTimeToStringTest, NullFormatsTakeTheLocaleFromTheEnvironment) {
    // LC_TIME is saved because rendering with null formats sets it from the environment; the inner
    // block ends first, so LC_ALL is restored before the locale is.
    const std::string savedTimeLocale = std::setlocale(LC_TIME, nullptr);
    {
        ScopedEnvironment all("LC_ALL", "C");
        // With LC_ALL=C, null date and time formats give the C locale's date and time layouts
        // joined by a space.
        EXPECT_EQ(Ascii(AbsTimeToString(Utc(2024, 1, 8, 13, 7, 58), nullptr, nullptr, 0, 0, false,
                                        nullptr, 0)),
                  "01/08/24 13:07:58");
        EXPECT_EQ(Ascii(AbsTimeToString(Utc(2024, 1, 8, 13, 7, 58), nullptr, L"", 0, 0, false,
                                        nullptr, 0)),
                  "01/08/24");
        EXPECT_EQ(Ascii(AbsTimeToString(Utc(2024, 1, 8, 13, 7, 58, Half), L"", nullptr, 1, 0, false,
                                        nullptr, 1)),
                  "13:07:58")
            << "%X has no seconds field for the digits to follow";
    }
    std::setlocale(LC_TIME, savedTimeLocale.c_str());
}

// The time category comes from the environment before "%x" and "%X" are read, so a German LC_TIME
// gives the German layout even when the process still runs in the "C" locale.
TEST_F(AbsTimeToStringTest, DefaultFormatsFollowLcTimeFromTheEnvironment) {
    // Restores the process locale when the test ends, whatever the renderer left set.
    const ScopedLocale restore;
    // Probes that the German locale exists before relying on it.
    if (std::setlocale(LC_TIME, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale (make test generates it as root: localedef -i de_DE "
                        "-c -f UTF-8 de_DE.UTF-8)";
    }
    // Back to C, so a German result can only come from the environment.
    ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
    {
        // An empty LC_ALL counts as unset, so LC_TIME decides.
        ScopedEnvironment all("LC_ALL", "");
        ScopedEnvironment time("LC_TIME", "de_DE.UTF-8");
        const AbsTime at = Utc(2026, 12, 13, 13, 7, 58);
        EXPECT_EQ(Ascii(AbsTimeToString(at, nullptr, nullptr, 0, 0, false, nullptr, 0)),
                  "13.12.2026 13:07:58");
        // Reset before each call so each call shows on its own that it reads LC_TIME from the
        // environment.
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        EXPECT_EQ(Ascii(AbsTimeToString(at, nullptr, L"", 0, 0, false, nullptr, 0)), "13.12.2026")
            << "a null date format alone takes the locale too";
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        EXPECT_EQ(Ascii(AbsTimeToString(at, L"", nullptr, 0, 0, false, nullptr, 0)), "13:07:58");
        // Rendering leaves the process LC_TIME set to the environment's value.
        EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "de_DE.UTF-8")
            << "a null time format alone takes the locale too";
    }
}

} // namespace
} // namespace qx::dsc::osdep
