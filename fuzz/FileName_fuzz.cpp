// Fuzz target for the file name conversions: every NUL-free piece of the input comes back byte
// for byte from FromNativeName -> ToNativeName; its display text is the same bytes when the piece
// is valid UTF-8 and otherwise shows each stray byte as "\xNN".
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void RoundTrip(const std::string& piece) {
    const WString wide = osdep::FromNativeName(piece.data(), piece.size());
    bool reserved = false;
    for (std::uint32_t i = 0; i < wide.Size(); ++i) {
        const auto value = static_cast<std::uint32_t>(wide.Data()[i]);
        Check(value != 0 && value <= 0x10FFFF);
        const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        Check(!surrogate || (value >= 0xDC80 && value <= 0xDCFF));
        reserved = reserved || surrogate;
    }
    const WString terminated = osdep::FromNativeName(piece.c_str());
    Check(terminated.Size() == wide.Size() &&
          std::wmemcmp(terminated.Data(), wide.Data(), wide.Size()) == 0);

    const NString native = osdep::ToNativeName(wide);
    Check(native.Size() == piece.size() &&
          std::memcmp(native.Data(), piece.data(), piece.size()) == 0);

    const NString display = osdep::ToDisplayText(wide);
    Check(std::strlen(display.Data()) == display.Size());
    if (!reserved) {
        Check(display.Size() == piece.size() &&
              std::memcmp(display.Data(), piece.data(), piece.size()) == 0);
    } else {
        Check(std::strstr(display.Data(), "\\x") != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;
    while (begin <= end) {
        const char* nul = static_cast<const char*>(std::memchr(begin, '\0', end - begin));
        const char* pieceEnd = nul != nullptr ? nul : end;
        RoundTrip(std::string(begin, pieceEnd));
        begin = pieceEnd + 1;
    }
    return 0;
}
