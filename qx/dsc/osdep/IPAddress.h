#pragma once

#include "qx/dsc/StringBase.h"

#include <array>
#include <compare>
#include <cstdint>

struct sockaddr;

namespace qx::dsc::osdep {

/// An IPv4 or IPv6 network address, or no address: 16 bytes in network byte order (IPv4 uses
/// the first 4), the IPv6 zone index and the family. A plain value; copies are cheap.
class IPAddress {
public:
    /// The values Family() returns.
    static constexpr std::uint8_t NoAddress = 0;
    static constexpr std::uint8_t IPv4 = 1;
    static constexpr std::uint8_t IPv6 = 2;

    /// No address (family 0, all bytes zero); never throws.
    IPAddress() noexcept = default;

    /// Parses dotted-decimal IPv4 ("192.168.1.10") or IPv6 text ("fe80::1%eth0", "::ffff:1.2.3.4")
    /// with an optional zone, an interface name or a decimal index, after the last "%".
    /// Throws InvalidArgument when the text is not an address, std::bad_alloc.
    explicit IPAddress(const NString& text);

    /// Takes the address of an AF_INET (length at least 16), AF_INET6 (at least 28, with its
    /// scope id) or AF_UNSPEC (no address) socket address. Throws InvalidArgument for a null
    /// address, any other family or a too short length.
    IPAddress(const sockaddr* address, std::uint32_t length);

    /// Takes `count` raw bytes in network order: 4 for family IPv4, 16 for family IPv6; the zone
    /// index is 0. Throws InvalidArgument for any other count or family, or null bytes.
    IPAddress(const std::uint8_t* bytes, std::uint32_t count, std::uint8_t family);

    /// NoAddress, IPv4 or IPv6.
    std::uint8_t Family() const noexcept { return family_; }
    /// The 16 address bytes; past the family's length they are zero.
    const std::array<std::uint8_t, 16>& Bytes() const noexcept { return bytes_; }
    /// The IPv6 zone index, 0 when there is none.
    std::uint32_t ScopeId() const noexcept { return scopeId_; }

    /// True for 0.0.0.0 and ::; false for no address.
    bool IsUnspecified() const noexcept;
    /// True for 127.x.x.x and ::1.
    bool IsLoopback() const noexcept;

    /// Orders by family, then by the family's bytes; the zone index takes no part.
    friend std::strong_ordering operator<=>(const IPAddress& a, const IPAddress& b) noexcept;
    /// Equal family and equal bytes of that family; the zone index takes no part.
    friend bool operator==(const IPAddress& a, const IPAddress& b) noexcept {
        return (a <=> b) == 0;
    }

private:
    std::array<std::uint8_t, 16> bytes_{};
    std::uint32_t scopeId_ = 0;
    std::uint8_t family_ = NoAddress;
};

} // namespace qx::dsc::osdep
