#include "qx/dsc/osdep/IConv.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/NumericCast.h"

#include <cerrno>
#include <cstddef>
#include <iconv.h>

namespace qx::dsc::osdep {

namespace {

using exception::InvalidArgument;
using exception::InvalidLocale;

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

/// Move-only owner of one conversion descriptor.
class IConvDescriptor {
public:
    IConvDescriptor() noexcept = default;
    explicit IConvDescriptor(iconv_t cd) noexcept : cd_(cd) {}
    IConvDescriptor(const IConvDescriptor&) = delete;
    IConvDescriptor& operator=(const IConvDescriptor&) = delete;
    IConvDescriptor(IConvDescriptor&& other) noexcept : cd_(other.release()) {}
    IConvDescriptor& operator=(IConvDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~IConvDescriptor() { reset(); }

    iconv_t get() const noexcept { return cd_; }
    iconv_t release() noexcept {
        iconv_t cd = cd_;
        cd_ = kNoDescriptor;
        return cd;
    }
    void reset(iconv_t cd = kNoDescriptor) noexcept {
        if (cd_ != kNoDescriptor) {
            const int saved = errno;
            iconv_close(cd_);
            errno = saved;
        }
        cd_ = cd;
    }

private:
    iconv_t cd_ = kNoDescriptor;
};

/// Opens to <- from; throws InvalidLocale when the C library knows no such conversion.
IConvDescriptor Open(const char* to, const char* from) {
    if (from == nullptr) {
        QX_THROW(InvalidLocale);
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == kNoDescriptor) {
        QX_THROW(InvalidLocale);
    }
    return IConvDescriptor(cd);
}

/// Bytes at the start of the input that iconv may see at once. Byte input goes whole; wide input
/// stops before the first value outside Unicode: the C library's UTF-8 would spend up to six bytes
/// on such a value, more than the four per character that callers size for, so it becomes "?".
/// stop remembers where the last scan ended (null before the first), so that each unit is scanned
/// once however often the conversion restarts after a "?".
std::size_t Convertible(const char*, std::size_t inLeft, const char*&) {
    return inLeft;
}

std::size_t Convertible(const wchar_t* in, std::size_t inLeft, const wchar_t*& stop) {
    if (stop == nullptr || stop < in) {
        const wchar_t* end = in + inLeft / sizeof(wchar_t);
        stop = in;
        while (stop < end && static_cast<std::uint32_t>(*stop) <= 0x10FFFFu) {
            ++stop;
        }
    }
    return static_cast<std::size_t>(stop - in) * sizeof(wchar_t);
}

/// The shared loop of both directions, in units of In and Out. Returns the end of the output.
template <typename In, typename Out>
Out* Convert(iconv_t cd, const In* source, const In* sourceEnd, Out* target, Out* targetEnd) {
    char* in = const_cast<char*>(reinterpret_cast<const char*>(source));
    std::size_t inLeft = static_cast<std::size_t>(sourceEnd - source) * sizeof(In);
    char* out = reinterpret_cast<char*>(target);
    std::size_t outLeft = static_cast<std::size_t>(targetEnd - target) * sizeof(Out);

    const In* stop = nullptr;
    while (inLeft >= sizeof(In) && outLeft >= sizeof(Out)) {
        const std::size_t chunk = Convertible(reinterpret_cast<const In*>(in), inLeft, stop);
        if (chunk != 0) {
            std::size_t chunkLeft = chunk;
            const std::size_t result = iconv(cd, &in, &chunkLeft, &out, &outLeft);
            inLeft -= chunk - chunkLeft;
            if (result != static_cast<std::size_t>(-1)) {
                continue;
            }
            // A character that is valid but does not fit ends the conversion: replacing it with
            // "?" would corrupt text that a larger buffer would have converted.
            if (errno == E2BIG) {
                break;
            }
            if (inLeft < sizeof(In) || outLeft < sizeof(Out)) {
                break;
            }
        }
        // EILSEQ (unconvertible or malformed), EINVAL (incomplete at the end) or a value outside
        // Unicode: one "?" per unit.
        *reinterpret_cast<Out*>(out) = static_cast<Out>('?');
        out += sizeof(Out);
        outLeft -= sizeof(Out);
        in += sizeof(In);
        inLeft -= sizeof(In);
    }
    // Return a stateful encoding to its initial shift state; a reset that does not fit is dropped.
    if (outLeft >= sizeof(Out)) {
        iconv(cd, nullptr, nullptr, &out, &outLeft);
    }
    return target +
           (out - reinterpret_cast<char*>(target)) / static_cast<std::ptrdiff_t>(sizeof(Out));
}

template <typename In, typename Out>
void CheckRanges(const In* source, const In* sourceEnd, const Out* target, const Out* targetEnd) {
    if (sourceEnd < source || targetEnd < target || (source == nullptr && sourceEnd != nullptr) ||
        (target == nullptr && targetEnd != nullptr)) {
        QX_THROW(InvalidArgument);
    }
}

} // namespace

std::uint32_t NarrowToWide(const char* source, const char* sourceEnd, const char* fromCodeSet,
                           wchar_t* target, wchar_t*& targetCursor) {
    CheckRanges(source, sourceEnd, target, targetCursor);
    IConvDescriptor cd = Open("wchar_t", fromCodeSet);
    targetCursor = Convert(cd.get(), source, sourceEnd, target, targetCursor);
    return NumericCast<std::uint32_t>(targetCursor - target);
}

std::uint32_t WideToNarrow(const wchar_t* source, const wchar_t* sourceEnd, const char* toCodeSet,
                           char* target, char*& targetCursor) {
    CheckRanges(source, sourceEnd, target, targetCursor);
    if (toCodeSet == nullptr) {
        QX_THROW(InvalidLocale);
    }
    IConvDescriptor cd = Open(toCodeSet, "wchar_t");
    targetCursor = Convert(cd.get(), source, sourceEnd, target, targetCursor);
    return NumericCast<std::uint32_t>(targetCursor - target);
}

} // namespace qx::dsc::osdep
