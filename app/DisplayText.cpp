/*
 * Converts between name bytes and the support library's wide strings, renders both for display,
 * and formats counts and sizes. DisplayBytes, WideName and Shown all go through FromNativeName and
 * ToDisplayText, so each form of a name is shown the same way.
 */
#include "app/DisplayText.h"

#include "qx/dsc/osdep/FileName.h"

#include <iterator>

namespace osdep = qx::dsc::osdep;

std::string DisplayBytes(std::string_view bytes) {
    return DisplayText(WideName(bytes));
}

std::string DisplayText(const qx::dsc::WString& text) {
    const qx::dsc::NString display = osdep::ToDisplayText(text);
    // The size is passed explicitly, so bytes after an embedded null are kept.
    return std::string(display.Data(), display.Size());
}

qx::dsc::WString WideName(std::string_view bytes) {
    // A string_view need not end in a null, so its length is passed.
    return osdep::FromNativeName(bytes.data(), bytes.size());
}

qx::dsc::WString WideName(const qx::dsc::NString& bytes) {
    return osdep::FromNativeName(bytes.Data(), bytes.Size());
}

std::string Shown(std::string_view bytes) {
    return DisplayBytes(bytes);
}

std::string Shown(const qx::dsc::NString& bytes) {
    return DisplayBytes(std::string_view(bytes.Data(), bytes.Size()));
}

std::string Shown(const qx::dsc::WString& text) {
    return DisplayText(text);
}

std::string HumanSize(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Whole tenths, rounded half up, so that a unit never shows 1024.0 and no locale changes the
    // decimal point.
    std::size_t unit = 0;
    // 128-bit arithmetic keeps bytes * 10 from overflowing for any 64-bit size. For 1536 bytes:
    // (15360 + 512) / 1024 = 15 tenths, so the result is "1.5 KiB".
    unsigned __int128 divisor = 1024;
    unsigned __int128 tenths = (static_cast<unsigned __int128>(bytes) * 10 + divisor / 2) / divisor;
    // Moves up a unit while the rounded value reaches 1024.0. For 1048575 bytes, 10240 tenths of a
    // KiB become (10485750 + 524288) / 1048576 = 10 tenths, so the result is "1.0 MiB". EiB is the
    // last unit.
    while (tenths >= 10240 && unit + 1 < std::size(kUnits)) {
        ++unit;
        divisor *= 1024;
        tenths = (static_cast<unsigned __int128>(bytes) * 10 + divisor / 2) / divisor;
    }
    const auto value = static_cast<std::uint64_t>(tenths);
    return std::to_string(value / 10) + "." + std::to_string(value % 10) + " " + kUnits[unit];
}

std::string Counted(std::uint64_t count, const char* one, const char* many) {
    // A count of 0 takes the plural: "0 entries".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}
