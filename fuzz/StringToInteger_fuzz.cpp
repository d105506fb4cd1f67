// Fuzz target for the unsigned integer readers. The first byte picks the base (invalid ones
// included), the second strictness; the rest is the text. Only UnableToConvert may escape the
// library, and the three widths must agree wherever the value fits them.
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/StringToInteger.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

using qx::dsc::NString;
namespace osdep = qx::dsc::osdep;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Reading {
    std::uint32_t value;
    bool negative;
};

template <typename Read> std::optional<Reading> Try(Read read) {
    bool negative = false;
    try {
        const std::uint32_t value = read(negative);
        return Reading{value, negative};
    } catch (const qx::dsc::exception::UnableToConvert&) {
        return std::nullopt;
    }
}

template <typename Read> std::optional<std::int64_t> TrySigned(Read read) {
    try {
        return read();
    } catch (const qx::dsc::exception::UnableToConvert&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int base = static_cast<int>(data[0] % 40);
    const bool strict = (data[1] & 1) != 0;
    const char* text = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;

    const auto r32 =
        Try([&](bool& n) { return osdep::StringToInteger32(text, length, base, n, strict); });
    const auto r16 = Try([&](bool& n) {
        return std::uint32_t{osdep::StringToInteger16(text, length, base, n, strict)};
    });
    const auto r8 = Try([&](bool& n) {
        return std::uint32_t{osdep::StringToInteger8(text, length, base, n, strict)};
    });
    Check(!r16 || (r32 && r32->value == r16->value && r32->negative == r16->negative));
    Check(!r8 || (r16 && r16->value == r8->value && r16->negative == r8->negative));
    if (r32) {
        Check(base >= 2 && base <= 36);
        Check((r16 != std::nullopt) == (r32->value <= 0xFFFF));
        Check((r8 != std::nullopt) == (r32->value <= 0xFF));
    }

    const NString string(text, text + length);
    const auto s32 =
        TrySigned([&] { return std::int64_t{osdep::StringToInteger32(string, base)}; });
    const auto s16 =
        TrySigned([&] { return std::int64_t{osdep::StringToInteger16(string, base)}; });
    const auto s8 = TrySigned([&] { return std::int64_t{osdep::StringToInteger8(string, base)}; });
    // The string forms read strictly; a text without NUL reads as the raw strict form does.
    bool hasNul = false;
    for (std::size_t i = 0; i < length; ++i) {
        hasNul = hasNul || text[i] == '\0';
    }
    if (strict && !hasNul) {
        Check((s32 != std::nullopt) == (r32 != std::nullopt));
        Check((s16 != std::nullopt) == (r16 != std::nullopt));
        Check((s8 != std::nullopt) == (r8 != std::nullopt));
        if (s32) {
            const std::uint32_t magnitude = r32->value;
            const std::uint32_t expected = base == 10 && r32->negative ? 0u - magnitude : magnitude;
            Check(static_cast<std::uint32_t>(*s32) == expected);
        }
    }
    return 0;
}
