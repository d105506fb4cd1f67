/*
 * Builds IPAddress values from text, from a socket address buffer or from raw bytes, and
 * classifies and orders them. Text holding a ":" goes to the IPv6 parser, which strips an optional
 * "%" zone, splits on ":", records where "::" stands and widens it into zero bytes; text holding
 * only "." goes to the IPv4 parser. Each parser reports failure by returning false, and the text
 * constructor turns that into InvalidArgument. The helpers check the digits themselves before
 * calling the shared number parsers, so signs and "0x" prefixes are refused.
 */
#include "qx/dsc/osdep/IPAddress.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/Tokenizer.h"
#include "qx/dsc/osdep/StringToInteger.h"

#include <cstddef>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace qx::dsc::osdep {

namespace {

using exception::InvalidArgument;
using exception::UnableToConvert;

bool IsDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c) {
    return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty tokens are kept so that "1..2.3" yields an empty part that ParseIPv4 rejects, and so that
// "::" shows up as an empty part marking the gap.
std::vector<NString> SplitKeepingEmpty(const NString& text, const char* delimiter) {
    return Tokenizer<NString>(text, NString(delimiter), EmptyTokens::Keep).Split();
}

// Four decimal numbers 0..255 separated by "."; false when the text is anything else. The first
// character of each number must be a digit, so no sign slips through the number parser.
bool ParseIPv4(const NString& text, std::uint8_t* out) {
    const std::vector<NString> parts = SplitKeepingEmpty(text, ".");
    if (parts.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const NString& part = parts[i];
        if (part.IsEmpty() || !IsDecimalDigit(*part.Data())) {
            return false;
        }
        bool negative = false;
        try {
            // Any UnableToConvert from the 8-bit parser becomes a false return instead of escaping
            // to the caller.
            out[i] = StringToInteger8(part.Data(), part.Size(), 10, negative, true);
        } catch (const UnableToConvert&) {
            return false;
        }
    }
    return true;
}

// One to four hexadecimal digits, nothing else (no "0x" prefix, no sign).
bool ParseHexGroup(const NString& part, std::uint8_t* out) {
    // The callers reach this only with one to four characters, since empty parts and longer ones
    // are handled before.
    for (std::uint32_t i = 0; i < part.Size(); ++i) {
        if (!IsHexDigit(*part.At(i))) {
            return false;
        }
    }
    bool negative = false;
    std::uint16_t value = 0;
    try {
        value = StringToInteger16(part.Data(), part.Size(), 16, negative, true);
    } catch (const UnableToConvert&) {
        return false;
    }
    // The group is stored in network byte order: "fe80" gives out[0] = 0xfe and out[1] = 0x80.
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value & 0xFF);
    return true;
}

// The zone after "%": an interface name, or else a decimal index.
bool ParseZone(const NString& zone, std::uint32_t& scopeId) {
    // The interface name is tried first, so an interface whose name is all digits takes priority
    // over reading the zone as an index.
    if (const unsigned int index = ::if_nametoindex(zone.Data()); index != 0) {
        scopeId = index;
        return true;
    }
    if (zone.IsEmpty() || !IsDecimalDigit(*zone.Data())) {
        return false;
    }
    bool negative = false;
    try {
        scopeId = StringToInteger32(zone.Data(), zone.Size(), 10, negative, true);
    } catch (const UnableToConvert&) {
        return false;
    }
    return true;
}

bool StartsWith(const NString& text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return text.Size() >= length && std::memcmp(text.Data(), prefix, length) == 0;
}

bool EndsWith(const NString& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.Size() >= length &&
           std::memcmp(text.Data() + (text.Size() - length), suffix, length) == 0;
}

bool ParseIPv6(const NString& text, std::uint8_t* out, std::uint32_t& scopeId) {
    NString address = text;
    scopeId = 0;
    // The last "%" splits off the zone: "fe80::1%eth0" leaves "fe80::1" and the zone "eth0". An
    // empty zone such as "fe80::1%" fails.
    if (const std::uint32_t percent = text.ReverseFind('%'); percent != NString::npos) {
        if (percent + 1 == text.Size() || !ParseZone(text.SubString(percent + 1), scopeId)) {
            return false;
        }
        address = text.SubString(0, percent);
    }

    std::vector<NString> parts = SplitKeepingEmpty(address, ":");
    // A "::" at either end splits into two empty parts, of which one stands for the gap; a
    // single ":" there is an error.
    if (StartsWith(address, "::")) {
        parts.erase(parts.begin());
    } else if (StartsWith(address, ":")) {
        return false;
    }
    if (EndsWith(address, "::")) {
        parts.pop_back();
    } else if (EndsWith(address, ":")) {
        return false;
    }
    // After trimming, eight parts is the most that can fit in 16 bytes. "1:2:3:4:5:6:7::" trims to
    // seven groups plus one empty part.
    if (parts.size() > 8) {
        return false;
    }

    std::uint8_t bytes[16] = {};
    std::size_t count = 0;
    std::size_t gap = sizeof bytes; // where "::" stands; past the end while none was seen
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const NString& part = parts[i];
        if (part.IsEmpty()) {
            if (gap != sizeof bytes) {
                return false;
            }
            // gap holds the byte offset where the zeros go: in "1::2" it is 2.
            gap = count;
            continue;
        }
        // A part longer than four characters can only be a dotted IPv4 tail, which fills four
        // bytes.
        const std::size_t need = part.Size() <= 4 ? 2 : 4;
        if (count + need > sizeof bytes) {
            return false;
        }
        if (need == 2) {
            if (!ParseHexGroup(part, bytes + count)) {
                return false;
            }
        } else if (i + 1 != parts.size() || !ParseIPv4(part, bytes + count)) {
            // Dotted decimal may only end an IPv6 address.
            return false;
        }
        count += need;
    }

    if (gap == sizeof bytes) {
        if (count != sizeof bytes) {
            return false;
        }
        std::memcpy(out, bytes, sizeof bytes);
        return true;
    }
    // "::" stands for at least one zero group.
    if (count > sizeof bytes - 2) {
        // "1:2:3:4:5:6:7::8" fills all 16 bytes around its "::", leaving no room for a zero group,
        // so it fails.
        return false;
    }
    // Trace of "1::2": bytes holds 00 01 00 02, count 4, gap 2, tail 2. The output gets 00 01 at
    // offsets 0–1 and 00 02 at offsets 14–15, with zeros in between.
    const std::size_t tail = count - gap;
    std::memset(out, 0, sizeof bytes);
    std::memcpy(out, bytes, gap);
    std::memcpy(out + (sizeof bytes - tail), bytes + gap, tail);
    return true;
}

} // namespace

IPAddress::IPAddress(const NString& text) {
    if (text.Find(':') != NString::npos) {
        if (!ParseIPv6(text, bytes_.data(), scopeId_)) {
            QX_THROW(InvalidArgument);
        }
        family_ = IPv6;
    } else if (text.Find('.') != NString::npos) {
        if (!ParseIPv4(text, bytes_.data())) {
            QX_THROW(InvalidArgument);
        }
        family_ = IPv4;
    } else {
        QX_THROW(InvalidArgument);
    }
}

IPAddress::IPAddress(const sockaddr* address, std::uint32_t length) {
    // The length must cover sa_family before that field is read.
    constexpr std::size_t familyEnd = offsetof(sockaddr, sa_family) + sizeof(sa_family_t);
    if (address == nullptr || length < familyEnd) {
        QX_THROW(InvalidArgument);
    }
    // The caller's buffer may be any socket address type, so fields are copied, not cast.
    const auto* raw = reinterpret_cast<const unsigned char*>(address);
    sa_family_t family = 0;
    std::memcpy(&family, raw + offsetof(sockaddr, sa_family), sizeof family);
    switch (family) {
    // An unspecified family returns without touching the family, bytes or scope, leaving their
    // initial values.
    case AF_UNSPEC:
        return;
    case AF_INET:
        if (length < sizeof(sockaddr_in)) {
            QX_THROW(InvalidArgument);
        }
        std::memcpy(bytes_.data(), raw + offsetof(sockaddr_in, sin_addr), 4);
        family_ = IPv4;
        return;
    case AF_INET6:
        if (length < sizeof(sockaddr_in6)) {
            QX_THROW(InvalidArgument);
        }
        std::memcpy(bytes_.data(), raw + offsetof(sockaddr_in6, sin6_addr), 16);
        // The zone index is kept along with the 16 address bytes.
        std::memcpy(&scopeId_, raw + offsetof(sockaddr_in6, sin6_scope_id), sizeof scopeId_);
        family_ = IPv6;
        return;
    default:
        QX_THROW(InvalidArgument);
    }
}

IPAddress::IPAddress(const std::uint8_t* bytes, std::uint32_t count, std::uint8_t family) {
    // Only 4 bytes with IPv4 or 16 bytes with IPv6 are accepted; any other pairing throws.
    if (bytes == nullptr || !((family == IPv4 && count == 4) || (family == IPv6 && count == 16))) {
        QX_THROW(InvalidArgument);
    }
    std::memcpy(bytes_.data(), bytes, count);
    family_ = family;
}

bool IPAddress::IsUnspecified() const noexcept {
    if (family_ == NoAddress) {
        return false;
    }
    const std::size_t length = family_ == IPv4 ? 4 : 16;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes_[i] != 0) {
            return false;
        }
    }
    return true;
}

bool IPAddress::IsLoopback() const noexcept {
    if (family_ == IPv4) {
        // The whole 127.x.x.x block counts as loopback, while for IPv6 only ::1 does.
        return bytes_[0] == 127;
    }
    if (family_ == IPv6) {
        static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(bytes_.data(), kLoopback, 16) == 0;
    }
    return false;
}

std::strong_ordering operator<=>(const IPAddress& a, const IPAddress& b) noexcept {
    // Addresses are ordered by family value first. Within a family the bytes are compared in
    // network order, which matches numeric order. The scope id is ignored, so fe80::1%1 equals
    // fe80::1%2, and two NoAddress values are always equal.
    if (a.family_ != b.family_) {
        return a.family_ <=> b.family_;
    }
    const std::size_t length = a.family_ == IPAddress::IPv4   ? 4
                               : a.family_ == IPAddress::IPv6 ? 16
                                                              : 0;
    const int order = length == 0 ? 0 : std::memcmp(a.bytes_.data(), b.bytes_.data(), length);
    return order <=> 0;
}

} // namespace qx::dsc::osdep
