// Fuzz target for the time formatter: any 64.64 time, from the extremes to ordinary dates, with
// formats, suffix and options taken from the input. It returns text of at most 64 KiB or throws
// one of its documented exceptions; it never crashes, overflows or hangs.
//   bytes 0-7 seconds, 8-15 fraction (little-endian), 16 options, 17 separator; the rest is the
//   date format, time format and suffix, separated by NUL bytes. A byte 0xFF takes the next three
//   bytes as one wide value, so that values beyond Unicode occur too.
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;
namespace ex = qx::dsc::exception;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::uint64_t Read64(const std::uint8_t* data) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | data[i];
    }
    return value;
}

// The next NUL-ended piece of [data, end) as wide text; moves data past it.
std::wstring NextText(const std::uint8_t*& data, const std::uint8_t* end) {
    std::wstring text;
    while (data < end && *data != 0) {
        if (*data == 0xFF && end - data >= 4) {
            const std::uint32_t value =
                std::uint32_t{data[1]} << 16 | std::uint32_t{data[2]} << 8 | data[3];
            if (value != 0) {
                text.push_back(static_cast<wchar_t>(value));
            }
            data += 4;
        } else {
            text.push_back(static_cast<wchar_t>(*data++));
        }
    }
    if (data < end) {
        ++data;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 18) {
        return 0;
    }
    osdep::AbsTime time{Read64(data + 8), static_cast<std::int64_t>(Read64(data))};
    const std::uint8_t options = data[16];
    const std::uint32_t digits = options & 7; // 7 is out of range on purpose
    const bool local = (options & 8) != 0;
    const bool timeFirst = (options & 16) != 0;
    const std::int32_t separator = data[17] & 3;
    const std::uint8_t* rest = data + 18;
    const std::uint8_t* end = data + size;
    const std::wstring date = NextText(rest, end);
    const std::wstring clock = NextText(rest, end);
    const std::wstring suffix = NextText(rest, end);

    try {
        const WString text = osdep::AbsTimeToString(
            time, (options & 32) != 0 ? nullptr : date.c_str(),
            (options & 64) != 0 ? nullptr : clock.c_str(), digits, local, timeFirst,
            (options & 128) != 0 ? nullptr : suffix.c_str(), separator);
        Check(digits <= 6);
        Check(text.Size() < 64 * 1024);
        Check(time != osdep::MinAbsTime || text.IsEmpty());
    } catch (const ex::InvalidArgument&) {
        Check(digits > 6);
    } catch (const ex::OutOfRange&) {
        Check(digits <= 6 && time != osdep::MinAbsTime);
    } catch (const ex::BufferOverflow&) {
        Check(digits <= 6);
    } catch (const ex::InvalidLocale&) {
    }
    return 0;
}
