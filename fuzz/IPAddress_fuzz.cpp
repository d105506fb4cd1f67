// Fuzz target for the IPv4/IPv6 text parser: arbitrary bytes parse or throw InvalidArgument; an
// address that parses is written back in plain dotted-decimal or full hexadecimal groups, with
// its zone index, and that text must parse to the same address.
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/IPAddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using qx::dsc::NString;
using qx::dsc::osdep::IPAddress;

namespace {

// Aborts on a broken invariant so that the fuzzer records the input as a crash.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Only InvalidArgument counts as a refusal; any other exception escapes uncaught and ends the run.
std::optional<IPAddress> Parse(const std::string& text) {
    try {
        // Passing begin and end pointers keeps embedded NUL bytes in the text that is parsed.
        return IPAddress(NString(text.data(), text.data() + text.size()));
    } catch (const qx::dsc::exception::InvalidArgument&) {
        return std::nullopt;
    }
}

// Writes IPv6 as eight full groups with no "::" shortening, so ::1 comes out as "0:0:0:0:0:0:0:1";
// only the parser's own reading of the text is exercised.
std::string Format(const IPAddress& address) {
    const auto& b = address.Bytes();
    char text[64];
    if (address.Family() == IPAddress::IPv4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    std::string out;
    for (int group = 0; group < 8; ++group) {
        std::snprintf(text, sizeof text, group == 0 ? "%x" : ":%x",
                      b[2 * group] << 8 | b[2 * group + 1]);
        out += text;
    }
    if (address.ScopeId() != 0) {
        out += "%" + std::to_string(address.ScopeId());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<IPAddress> parsed = Parse(text);
    if (!parsed) {
        return 0;
    }
    const std::uint8_t family = parsed->Family();
    Check(family == IPAddress::IPv4 || family == IPAddress::IPv6);
    const std::size_t length = family == IPAddress::IPv4 ? 4 : 16;
    // IPv4 keeps its four bytes at the front of the 16, and the other 12 must stay zero.
    for (std::size_t i = length; i < 16; ++i) {
        Check(parsed->Bytes()[i] == 0);
    }
    Check(family == IPAddress::IPv6 || parsed->ScopeId() == 0);

    const IPAddress raw(parsed->Bytes().data(), static_cast<std::uint32_t>(length), family);
    Check(raw == *parsed);

    const std::optional<IPAddress> again = Parse(Format(*parsed));
    Check(again.has_value());
    Check(*again == *parsed);
    Check(again->ScopeId() == parsed->ScopeId());
    Check(again->IsLoopback() == parsed->IsLoopback());
    Check(again->IsUnspecified() == parsed->IsUnspecified());
    return 0;
}
