#include "qx/dsc/osdep/AbsTimeToString.h"

#include "qx/dsc/Exception.h"

#include <clocale>
#include <cstddef>
#include <vector>

namespace qx::dsc::osdep {

namespace {

using Uint128 = unsigned __int128;
using Int128 = __int128;

constexpr Uint128 ToBits(const AbsTime& time) noexcept {
    return (static_cast<Uint128>(static_cast<std::uint64_t>(time.seconds)) << 64) | time.fraction;
}

constexpr AbsTime FromBits(Uint128 bits) noexcept {
    return AbsTime{static_cast<std::uint64_t>(bits),
                   static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 64))};
}

constexpr std::uint64_t Low(Uint128 value) noexcept {
    return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t High(Uint128 value) noexcept {
    return static_cast<std::uint64_t>(value >> 64);
}

// The largest strftime output accepted; the buffer doubles from 512 bytes up to this.
constexpr std::size_t MaxRenderedBytes = 64 * 1024;

// Appends `fractionText` after every seconds conversion ("%S", "%#S") of `format`. A "%%" is a
// literal percent sign, so the S of "%%S" is plain text and gets nothing.
WString InsertFraction(const WString& format, const WString& fractionText) {
    WString result;
    const std::uint32_t size = format.Size();
    const wchar_t* text = format.Data();
    for (std::uint32_t i = 0; i < size; ++i) {
        result.Append(1, text[i]);
        if (text[i] != L'%' || i + 1 >= size) {
            continue;
        }
        if (text[i + 1] == L'%') {
            result.Append(1, L'%');
            i += 1;
        } else if (text[i + 1] == L'S') {
            result.Append(1, L'S');
            result.Append(fractionText);
            i += 1;
        } else if (text[i + 1] == L'#' && i + 2 < size && text[i + 2] == L'S') {
            result.Append(L"#S");
            result.Append(fractionText);
            i += 2;
        }
    }
    return result;
}

WString SeparatorText(std::int32_t decimalSeparator) {
    if (decimalSeparator == DecimalSeparatorPoint) {
        return WString(L".");
    }
    if (decimalSeparator == DecimalSeparatorComma) {
        return WString(L",");
    }
    return WString(std::localeconv()->decimal_point);
}

// `value` written in decimal, zero-padded to `digits` digits.
WString PaddedDigits(std::uint32_t value, std::uint32_t digits) {
    WString text(digits, L'0');
    for (std::uint32_t i = digits; i > 0 && value != 0; --i) {
        *text.At(i - 1) = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
    return text;
}

} // namespace

AbsTime operator+(const AbsTime& a, const AbsTime& b) noexcept {
    return FromBits(ToBits(a) + ToBits(b));
}

AbsTime operator-(const AbsTime& a, const AbsTime& b) noexcept {
    return FromBits(ToBits(a) - ToBits(b));
}

AbsTime operator*(const AbsTime& a, const AbsTime& b) noexcept {
    const bool aNegative = a.seconds < 0;
    const bool bNegative = b.seconds < 0;
    // Unsigned negation also gives the magnitude 2^127 of the most negative value.
    const Uint128 x = aNegative ? -ToBits(a) : ToBits(a);
    const Uint128 y = bNegative ? -ToBits(b) : ToBits(b);

    const Uint128 p00 = static_cast<Uint128>(Low(x)) * Low(y);
    const Uint128 p01 = static_cast<Uint128>(Low(x)) * High(y);
    const Uint128 p10 = static_cast<Uint128>(High(x)) * Low(y);
    const Uint128 p11 = static_cast<Uint128>(High(x)) * High(y);

    // Words 1 and 2 of the 256-bit product are the 64.64 result; word 0 decides the rounding.
    const Uint128 word1 = static_cast<Uint128>(High(p00)) + Low(p01) + Low(p10);
    const Uint128 word2 = static_cast<Uint128>(High(word1)) + High(p01) + High(p10) + Low(p11);
    Uint128 result = (static_cast<Uint128>(Low(word2)) << 64) | Low(word1);
    if ((Low(p00) >> 63) != 0) {
        result += 1;
    }
    if (aNegative != bNegative) {
        result = -result;
    }
    return FromBits(result);
}

AbsTime Shift(const AbsTime& value, std::int32_t count, ShiftFill fill) noexcept {
    const Uint128 bits = ToBits(value);
    if (count == 0) {
        return value;
    }
    if (count < 0) {
        return count <= -128 ? AbsTime{} : FromBits(bits << -count);
    }
    if (fill == ShiftFill::Sign) {
        const Int128 signedBits = static_cast<Int128>(bits);
        return FromBits(static_cast<Uint128>(signedBits >> (count >= 128 ? 127 : count)));
    }
    return count >= 128 ? AbsTime{} : FromBits(bits >> count);
}

AbsTime AbsTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
    constexpr std::int64_t NanosecondsPerSecond = 1000000000;
    // 128 bits hold every sum of the parts, so the range is checked once, after the carries.
    Int128 wholeSeconds =
        static_cast<Int128>(seconds) + SecondsFrom1904To1970 + nanoseconds / NanosecondsPerSecond;
    std::int64_t rest = nanoseconds % NanosecondsPerSecond;
    if (rest < 0) {
        rest += NanosecondsPerSecond;
        wholeSeconds -= 1;
    }
    if (wholeSeconds > INT64_MAX) {
        return MaxAbsTime;
    }
    if (wholeSeconds < INT64_MIN) {
        return MinAbsTime;
    }
    // 2^64 as a double; a rest below 10^9 keeps the product below it.
    constexpr double TwoTo64 = 18446744073709551616.0;
    const double fraction = static_cast<double>(rest) / 1e9;
    return AbsTime{static_cast<std::uint64_t>(fraction * TwoTo64),
                   static_cast<std::int64_t>(wholeSeconds)};
}

AbsTime AbsTimeFromTimespec(const std::timespec& reading) noexcept {
    return AbsTimeFromUnix(static_cast<std::int64_t>(reading.tv_sec),
                           static_cast<std::int64_t>(reading.tv_nsec));
}

AbsTime Now() noexcept {
    std::timespec reading{};
    // CLOCK_REALTIME always exists; on the impossible failure the zero reading stands.
    (void)::clock_gettime(CLOCK_REALTIME, &reading);
    return AbsTimeFromTimespec(reading);
}

WString AbsTimeToString(AbsTime time, const wchar_t* dateFormat, const wchar_t* timeFormat,
                        std::uint32_t fractionDigits, std::int32_t localTime, bool timeFirst,
                        const wchar_t* timeSuffix, std::int32_t decimalSeparator) {
    if (fractionDigits > 6) {
        QX_THROW(exception::InvalidArgument);
    }
    if (time == MinAbsTime) {
        return WString();
    }
    if (dateFormat == nullptr || timeFormat == nullptr) {
        // The locale's own date and time formats follow the environment.
        std::setlocale(LC_TIME, "");
    }
    const WString datePart(dateFormat != nullptr ? dateFormat : L"%x");
    WString timePart(timeFormat != nullptr ? timeFormat : L"%X");
    if (timeSuffix != nullptr && *timeSuffix != L'\0' && !timePart.IsEmpty()) {
        timePart.Append(L" ");
        timePart.Append(timeSuffix);
    }

    // `seconds` is the whole second at or below the time, before 1970 too, so the digits taken
    // from `fraction` always belong to the second that strftime shows.
    std::int64_t wholeSeconds = time.seconds;
    bool carry = false;
    if (fractionDigits != 0 && !timePart.IsEmpty()) {
        std::uint64_t scale = 1;
        for (std::uint32_t i = 0; i < fractionDigits; ++i) {
            scale *= 10;
        }
        // Exact integer rounding, half up: no fraction just below one second is lost to a
        // double's precision.
        const Uint128 rounded = static_cast<Uint128>(time.fraction) * scale + (Uint128{1} << 63);
        std::uint64_t digitsValue = High(rounded);
        if (digitsValue >= scale) {
            carry = true;
            digitsValue = 0;
        }
        WString fractionText = SeparatorText(decimalSeparator);
        fractionText.Append(PaddedDigits(static_cast<std::uint32_t>(digitsValue), fractionDigits));
        timePart = InsertFraction(timePart, fractionText);
    } else if (fractionDigits == 0) {
        // Nearest second; exactly one half goes to the even second.
        constexpr std::uint64_t Half = std::uint64_t{1} << 63;
        carry = time.fraction > Half || (time.fraction == Half && (wholeSeconds & 1) != 0);
    }
    if (carry && __builtin_add_overflow(wholeSeconds, 1, &wholeSeconds)) {
        QX_THROW(exception::OutOfRange);
    }

    const WString& first = timeFirst ? timePart : datePart;
    const WString& second = timeFirst ? datePart : timePart;
    WString format(first);
    if (!first.IsEmpty() && !second.IsEmpty()) {
        format.Append(L" ");
    }
    format.Append(second);

    std::int64_t unixSeconds = 0;
    if (__builtin_sub_overflow(wholeSeconds, SecondsFrom1904To1970, &unixSeconds)) {
        QX_THROW(exception::OutOfRange);
    }
    // Every Unix second left after the checks above fits, so the conversion never narrows.
    static_assert(sizeof(std::time_t) >= sizeof(std::int64_t));
    const std::time_t clock = static_cast<std::time_t>(unixSeconds);
    std::tm broken{};
    if (localTime != 0) {
        if (::localtime_r(&clock, &broken) == nullptr) {
            QX_THROW(exception::OutOfRange);
        }
    } else {
        if (::gmtime_r(&clock, &broken) == nullptr) {
            QX_THROW(exception::OutOfRange);
        }
        broken.tm_isdst = -1;
    }

    // strftime answers 0 both for "did not fit" and for an empty result; a trailing plain
    // character keeps every result non-empty, so 0 always means a larger buffer is needed.
    NString narrowFormat(format);
    narrowFormat.Append(" ");
    std::vector<char> buffer(512);
    for (;;) {
        const std::size_t length =
            std::strftime(buffer.data(), buffer.size(), narrowFormat.Data(), &broken);
        if (length != 0) {
            return WString(buffer.data(), buffer.data() + length - 1);
        }
        if (buffer.size() >= MaxRenderedBytes) {
            QX_THROW(exception::BufferOverflow);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace qx::dsc::osdep
