/*
 * Parses an optional sign, an optional hex prefix and then digits with one shared routine that
 * checks every step against a maximum for the width. The width-specific forms only pass that
 * maximum and narrow the result. The signed string forms parse strictly, then turn the magnitude
 * into a signed value, negating it only in base 10.
 */
#include "qx/dsc/osdep/StringToInteger.h"

#include "qx/dsc/Exception.h"

#include <locale>

namespace qx::dsc::osdep {

namespace {

using exception::UnableToConvert;

/// The classic character classes, built once on first use and only read afterwards.
const std::ctype<char>& ClassicCType() {
    // A function-local static is built once, thread-safely, on first call.
    static const std::locale classic("C");
    return std::use_facet<std::ctype<char>>(classic);
}

/// Digit value of c; 36 (above every base) for a character that is not a digit or letter.
unsigned DigitValue(const std::ctype<char>& ctype, char c) {
    if (ctype.is(std::ctype_base::digit, c)) {
        return static_cast<unsigned>(c - '0');
    }
    if (ctype.is(std::ctype_base::alpha, c)) {
        // Letters map by their upper-case code: 'A' (65) gives 10, and 'z' becomes 'Z' (90) and
        // gives 35.
        return static_cast<unsigned>(static_cast<unsigned char>(ctype.toupper(c))) - 55u;
    }
    return 36u;
}

std::uint32_t Parse(const char* text, std::size_t length, int base, bool& negative, bool strict,
                    std::uint64_t max) {
    if (base < 2 || base > 36) {
        QX_THROW(UnableToConvert);
    }
    negative = false;
    if (text == nullptr && length != 0) {
        QX_THROW(UnableToConvert);
    }
    const std::ctype<char>& ctype = ClassicCType();
    const char* pos = text;
    const char* const end = text + length;
    if (!strict) {
        while (pos != end && ctype.is(std::ctype_base::space, *pos)) {
            ++pos;
        }
    }
    if (pos != end) {
        if (*pos == '-') {
            negative = true;
            ++pos;
        } else if (*pos == '+') {
            ++pos;
        }
    }
    // "0x1F" skips to "1F"; "0x" alone is not longer than 2, so it reads as the digit 0 and stops
    // at 'x'.
    if (base == 16 && end - pos > 2 && pos[0] == '0' && (pos[1] == 'x' || pos[1] == 'X')) {
        pos += 2;
    }

    const auto radix = static_cast<std::uint64_t>(base);
    std::uint64_t value = 0;
    bool parsed = false;
    for (; pos != end; ++pos) {
        if (!ctype.is(std::ctype_base::alnum, *pos)) {
            break;
        }
        const unsigned digit = DigitValue(ctype, *pos);
        if (digit >= radix) {
            // A digit at or above the base ends the number, as '9' does in base 8.
            break;
        }
        // value <= max <= 0xFFFFFFFF, so neither step can wrap in 64 bits.
        value = value * radix + digit;
        // The cap is checked after every digit, so "65536" for 16 bits throws on its last digit.
        if (value > max) {
            QX_THROW(UnableToConvert);
        }
        parsed = true;
    }
    // Strict rejects "", "-", " 12" and "12a" in base 10; non-strict returns 12 for " 12a".
    if (strict && (!parsed || pos != end)) {
        QX_THROW(UnableToConvert);
    }
    return static_cast<std::uint32_t>(value);
}

/// Applies the sign in base 10 and reinterprets the magnitude as the signed type of its width.
template <typename Signed, typename Unsigned>
Signed ApplySign(Unsigned magnitude, int base, bool negative) {
    if (base == 10 && negative) {
        // For "-5" the magnitude 5 becomes 0u - 5, whose low bits read as -5 in two's complement.
        magnitude = static_cast<Unsigned>(0u - magnitude);
    }
    return static_cast<Signed>(magnitude);
}

} // namespace

std::uint32_t StringToInteger32(const char* text, std::size_t length, int base, bool& negative,
                                bool strict) {
    return Parse(text, length, base, negative, strict, 0xFFFFFFFFu);
}

std::uint16_t StringToInteger16(const char* text, std::size_t length, int base, bool& negative,
                                bool strict) {
    // Parse has capped the value at 0xFFFF, so the cast drops nothing.
    return static_cast<std::uint16_t>(Parse(text, length, base, negative, strict, 0xFFFFu));
}

std::uint8_t StringToInteger8(const char* text, std::size_t length, int base, bool& negative,
                              bool strict) {
    return static_cast<std::uint8_t>(Parse(text, length, base, negative, strict, 0xFFu));
}

std::int32_t StringToInteger32(const NString& text, int base) {
    bool negative = false;
    const std::uint32_t magnitude =
        StringToInteger32(text.Data(), text.Size(), base, negative, true);
    // "-5" gives -5 in base 10 but 5 in base 16.
    return ApplySign<std::int32_t>(magnitude, base, negative);
}

std::int16_t StringToInteger16(const NString& text, int base) {
    bool negative = false;
    const std::uint16_t magnitude =
        StringToInteger16(text.Data(), text.Size(), base, negative, true);
    return ApplySign<std::int16_t>(magnitude, base, negative);
}

std::int8_t StringToInteger8(const NString& text, int base) {
    bool negative = false;
    const std::uint8_t magnitude = StringToInteger8(text.Data(), text.Size(), base, negative, true);
    return ApplySign<std::int8_t>(magnitude, base, negative);
}

} // namespace qx::dsc::osdep
