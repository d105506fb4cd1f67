#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <ctime>

namespace qx::dsc::osdep {

/// Seconds since 1904-01-01 00:00:00 UTC as signed 64.64 fixed point: the value is
/// seconds + fraction / 2^64, so `seconds` is always the whole second at or below the value.
struct AbsTime {
    std::uint64_t fraction = 0;
    std::int64_t seconds = 0;

    friend bool operator==(const AbsTime&, const AbsTime&) = default;
};

/// Seconds from 1904-01-01 to 1970-01-01, the Unix epoch.
inline constexpr std::int64_t SecondsFrom1904To1970 = 2082844800;

/// The smallest time; AbsTimeToString shows it as the empty string.
inline constexpr AbsTime MinAbsTime{0, INT64_MIN};
/// The largest time.
inline constexpr AbsTime MaxAbsTime{UINT64_MAX, INT64_MAX};

/// 128-bit two's-complement sum (the carry of `fraction` goes into `seconds`); wraps, never throws.
AbsTime operator+(const AbsTime& a, const AbsTime& b) noexcept;
/// 128-bit two's-complement difference; wraps, never throws.
AbsTime operator-(const AbsTime& a, const AbsTime& b) noexcept;
/// Signed 64.64 product: the middle 128 bits of the 256-bit product of the magnitudes, rounded up
/// when the highest discarded bit is set, negated when exactly one operand is negative. A product
/// beyond the range wraps; never throws.
AbsTime operator*(const AbsTime& a, const AbsTime& b) noexcept;

/// How a right shift fills the vacated high bits.
enum class ShiftFill { Zeros, Sign };

/// 128-bit shift: right by `count` for a positive count, left by -count for a negative one. Counts
/// of 128 or more shift everything out (leaving 0, or all sign bits for a Sign right shift).
/// Never throws.
AbsTime Shift(const AbsTime& value, std::int32_t count, ShiftFill fill = ShiftFill::Zeros) noexcept;

/// The time `seconds` + `nanoseconds` / 10^9 after the Unix epoch: nanoseconds below 0 or of a
/// second and more are carried into the seconds, the rest scaled to 2^-64 through a double (53
/// significant bits). A time beyond the range gives MinAbsTime or MaxAbsTime. Never throws.
AbsTime AbsTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

/// The time of a CLOCK_REALTIME reading, as AbsTimeFromUnix (saturating). Never throws.
AbsTime AbsTimeFromTimespec(const std::timespec& reading) noexcept;

/// The current CLOCK_REALTIME time. Never throws (a failing clock reads as the Unix epoch).
AbsTime Now() noexcept;

/// How AbsTimeToString writes the point before the fractional digits.
inline constexpr std::int32_t DecimalSeparatorPoint = 1;
inline constexpr std::int32_t DecimalSeparatorComma = 2;

/// Renders `time` with strftime: the date half `dateFormat` (null: the locale's "%x") and the time
/// half `timeFormat` (null: the locale's "%X"; empty: none), joined by one space, time first when
/// `timeFirst`. `fractionDigits` (0 to 6) digits of the second follow every seconds field of the
/// time half; a non-empty `timeSuffix` follows a non-empty time half after a space. `localTime`
/// non-zero shows local time, zero UTC. `decimalSeparator` 1 is ".", 2 ",", else the locale's.
/// The minimum time gives the empty string. Throws InvalidArgument for more than 6 digits,
/// OutOfRange when the time has no broken-down form, BufferOverflow when the text would exceed
/// 64 KiB, InvalidLocale when the locale's encoding cannot be converted.
WString AbsTimeToString(AbsTime time, const wchar_t* dateFormat, const wchar_t* timeFormat,
                        std::uint32_t fractionDigits, std::int32_t localTime, bool timeFirst,
                        const wchar_t* timeSuffix, std::int32_t decimalSeparator);

} // namespace qx::dsc::osdep
