// libFuzzer target for the UTF-8 decoder and encoder. Build from the project root with
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -I. fuzz/Utf8_fuzz.cpp
//   qx/dsc/Utf8ToWide.cpp qx/dsc/WideToUtf8.cpp qx/dsc/StringBase.cpp qx/dsc/NumericCast.cpp
//   qx/dsc/SafeInteger.cpp qx/dsc/osdep/IConv.cpp
// (one command line).
#include "qx/dsc/Exception.h"
#include "qx/dsc/Utf8ToWide.h"
#include "qx/dsc/WideToUtf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;

    bool countValid = true;
    std::size_t count = 0;
    try {
        count = qx::dsc::Utf8ToWideCount(begin, end);
    } catch (const qx::dsc::exception::InvalidSequence&) {
        countValid = false;
    }

    // A target one larger than needed: the decoder must neither overflow nor use the spare slot.
    std::vector<wchar_t> wide(size + 1, L'#');
    std::uint32_t decoded = 0;
    try {
        decoded = qx::dsc::Utf8ToWide(begin, end, wide.data(), wide.data() + size);
    } catch (const qx::dsc::exception::InvalidSequence&) {
        Check(!countValid);
        return 0;
    }
    Check(countValid);
    Check(decoded == count);
    Check(wide[size] == L'#');

    // Re-encoding what decoded must give back the same bytes.
    const std::size_t bytes = qx::dsc::WideToUtf8Count(wide.data(), wide.data() + decoded);
    Check(bytes == size);
    std::vector<char> encoded(size + 1, '#');
    const std::uint32_t written = qx::dsc::WideToUtf8(wide.data(), wide.data() + decoded,
                                                      encoded.data(), encoded.data() + size);
    Check(written == size);
    Check(std::memcmp(encoded.data(), begin, size) == 0);
    Check(encoded[size] == '#');
    return 0;
}
