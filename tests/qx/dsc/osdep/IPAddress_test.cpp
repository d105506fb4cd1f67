/*
 * Tests IPAddress, which holds a family (NoAddress, IPv4 or IPv6), sixteen address bytes and an
 * IPv6 scope id. IPv4 uses the first four bytes and leaves the rest zero. An address is built from
 * text, from a sockaddr and its length, or from raw bytes with a count and family, and invalid
 * input throws InvalidArgument. Text parsing is checked against a fixed table and against the
 * system inet_pton. The inet_pton checks use random valid texts and randomly damaged ones, and
 * skip only octets with leading zeros. Further tests cover ordering, equality and the unspecified
 * and loopback checks.
 */
#include "qx/dsc/osdep/IPAddress.h"

#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace {

using qx::dsc::NString;
using qx::dsc::exception::InvalidArgument;
using qx::dsc::osdep::IPAddress;

// The address bytes of the family as lower-case hex, for readable failures.
std::string Hex(const IPAddress& address) {
    // Only the bytes the family uses are printed; NoAddress gives an empty string.
    const std::size_t length = address.Family() == IPAddress::IPv4   ? 4
                               : address.Family() == IPAddress::IPv6 ? 16
                                                                     : 0;
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first, so byte 192 prints as "c0".
        text.push_back(kDigits[address.Bytes()[i] >> 4]);
        text.push_back(kDigits[address.Bytes()[i] & 0xF]);
    }
    return text;
}

// -1 matches no family, so it can mark rows that must throw.
constexpr int kRejected = -1;

struct TextCase {
    const char* text;
    int family; // kRejected: InvalidArgument
    const char* hex;
    std::uint32_t scopeId;
};

const TextCase kTextCases[] = {
    // IPv4.
    {"192.168.1.10", IPAddress::IPv4, "c0a8010a", 0},
    {"0.0.0.0", IPAddress::IPv4, "00000000", 0},
    {"255.255.255.255", IPAddress::IPv4, "ffffffff", 0},
    {"127.0.0.1", IPAddress::IPv4, "7f000001", 0},
    {"1.2.3", kRejected, "", 0},
    {"1.2.3.4.5", kRejected, "", 0},
    {"1.2.3.256", kRejected, "", 0},
    {"1.2.3.1000", kRejected, "", 0},
    {"1..3.4", kRejected, "", 0},
    {"1.2.3.4.", kRejected, "", 0},
    {".1.2.3", kRejected, "", 0},
    {"1.2.3.-4", kRejected, "", 0},
    {"1.2.3.+4", kRejected, "", 0},
    {"1.2.3.4 ", kRejected, "", 0},
    {" 1.2.3.4", kRejected, "", 0},
    {"1.2.3.a", kRejected, "", 0},
    {"1.2.3.4%5", kRejected, "", 0},
    // Neither ":" nor ".".
    {"", kRejected, "", 0},
    {"1234", kRejected, "", 0},
    {"localhost", kRejected, "", 0},
    // IPv6.
    {"::1", IPAddress::IPv6, "00000000000000000000000000000001", 0},
    {"::", IPAddress::IPv6, "00000000000000000000000000000000", 0},
    {"fe80::1%5", IPAddress::IPv6, "fe800000000000000000000000000001", 5},
    {"fe80::1%4294967295", IPAddress::IPv6, "fe800000000000000000000000000001", 4294967295u},
    {"1:2:3:4:5:6:7:8", IPAddress::IPv6, "00010002000300040005000600070008", 0},
    {"ABCD:ef01::", IPAddress::IPv6, "abcdef01000000000000000000000000", 0},
    {"1:2:3:4:5:6:7::", IPAddress::IPv6, "00010002000300040005000600070000", 0},
    {"::2:3:4:5:6:7:8", IPAddress::IPv6, "00000002000300040005000600070008", 0},
    {"1::8", IPAddress::IPv6, "00010000000000000000000000000008", 0},
    {"::ffff:192.168.1.10", IPAddress::IPv6, "00000000000000000000ffffc0a8010a", 0},
    {"1:2:3:4:5:6:1.2.3.4", IPAddress::IPv6, "00010002000300040005000601020304", 0},
    {"0001:02:003::", IPAddress::IPv6, "00010002000300000000000000000000", 0},
    {"fe80::1%", kRejected, "", 0},
    {"fe80::1%-5", kRejected, "", 0},
    {"fe80::1%4294967296", kRejected, "", 0},
    {"fe80::1%no-such-interface", kRejected, "", 0},
    {"1:2:3:4:5:6:7:8:9", kRejected, "", 0},
    {"1:2:3:4:5:6:7:8::", kRejected, "", 0},
    {"1::2:3:4:5:6:7:8", kRejected, "", 0},
    {"1:2:3:4:5:6:7", kRejected, "", 0},
    {"1::2::3", kRejected, "", 0},
    {":::", kRejected, "", 0},
    {"1:::2", kRejected, "", 0},
    {":1:2:3:4:5:6:7", kRejected, "", 0},
    {"1:2:3:4:5:6:7:", kRejected, "", 0},
    {"1:2", kRejected, "", 0},
    {"12345::", kRejected, "", 0},
    {"g::", kRejected, "", 0},
    {"0x1::", kRejected, "", 0},
    {"-1::", kRejected, "", 0},
    {"+1::", kRejected, "", 0},
    {"1.2.3.4::", kRejected, "", 0},
    {"::1.2.3", kRejected, "", 0},
    {"::1.2.3.256", kRejected, "", 0},
    {"1:2:3:4:5:6:7:1.2.3.4", kRejected, "", 0},
    {"1:2:3:4:5:6::1.2.3.4", kRejected, "", 0},
    {"1%2::", kRejected, "", 0},
};

TEST(IPAddressText, ParsesTheTable) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        if (c.family == kRejected) {
            // The braces keep the statement an expression, so it cannot parse as a declaration.
            EXPECT_THROW(IPAddress{NString(c.text)}, InvalidArgument);
            continue;
        }
        const IPAddress address{NString(c.text)};
        EXPECT_EQ(address.Family(), c.family);
        EXPECT_EQ(Hex(address), c.hex);
        EXPECT_EQ(address.ScopeId(), c.scopeId);
        // Past the family's length the bytes stay zero.
        for (std::size_t i = c.family == IPAddress::IPv4 ? 4 : 16; i < 16; ++i) {
            EXPECT_EQ(address.Bytes()[i], 0);
        }
    }
}

TEST(IPAddressText, ZoneNamesAnInterface) {
    // if_nametoindex returns 0 when the interface is absent, so the test skips rather than fails.
    const unsigned int loopback = ::if_nametoindex("lo");
    if (loopback == 0) {
        GTEST_SKIP() << "SKIPPED: this host has no interface 'lo'";
    }
    EXPECT_EQ(IPAddress(NString("fe80::1%lo")).ScopeId(), loopback);
}

// Whether our parser and inet_pton agree on a text: both reject it, or both accept it with the
// same bytes. Returns inet_pton's verdict.
bool ExpectAgreesWithInetPton(const std::string& text) {
    // The family is chosen by the presence of ':', as the parser does. These texts never carry a
    // "%" zone, which inet_pton would not accept.
    const bool v6 = text.find(':') != std::string::npos;
    unsigned char expected[16] = {};
    const bool valid = ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), expected) == 1;
    SCOPED_TRACE("text '" + text + "'");
    if (!valid) {
        EXPECT_THROW(IPAddress{NString(text.c_str())}, InvalidArgument);
        return false;
    }
    // An unexpected rejection is caught, so it is reported as a disagreement instead of ending the
    // test.
    try {
        const IPAddress address{NString(text.c_str())};
        EXPECT_EQ(address.Family(), v6 ? IPAddress::IPv6 : IPAddress::IPv4);
        EXPECT_EQ(std::memcmp(address.Bytes().data(), expected, v6 ? 16 : 4), 0) << Hex(address);
    } catch (const InvalidArgument&) {
        ADD_FAILURE() << "rejected a text inet_pton accepts";
    }
    return true;
}

std::string RandomIPv4(std::mt19937& random) {
    std::uniform_int_distribution<int> octet(0, 255);
    return std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
           std::to_string(octet(random)) + "." + std::to_string(octet(random));
}

// A valid IPv6 text: eight groups (or six and a dotted tail), each written with or without
// leading zeros in mixed letter case, and sometimes a run of zero groups shortened to "::".
std::string RandomIPv6(std::mt19937& random) {
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    // A dotted tail appears one time in four and replaces the last two groups.
    const bool dottedTail = pick(0, 3) == 0;
    const int groupCount = dottedTail ? 6 : 8;
    std::vector<int> groups(static_cast<std::size_t>(groupCount));
    for (int& group : groups) {
        // One group in three is zero, so zero runs also occur without the shortening.
        group = pick(0, 2) == 0 ? 0 : pick(0, 0xFFFF);
    }
    int gapStart = -1;
    int gapLength = 0;
    if (pick(0, 2) != 0) {
        // The gap starts at any group and covers 1 to all remaining groups. A gap of one group is
        // still valid for inet_pton.
        gapStart = pick(0, groupCount - 1);
        gapLength = pick(1, groupCount - gapStart);
        for (int i = gapStart; i < gapStart + gapLength; ++i) {
            groups[static_cast<std::size_t>(i)] = 0;
        }
    }
    std::string text;
    for (int i = 0; i < groupCount; ++i) {
        if (i == gapStart) {
            // The previous group already ended with ":", so a mid-text gap adds one more. For
            // example, eight groups with a gap at index 2 of length 3 give "a:b::f:g:h".
            text += i == 0 ? "::" : ":";
            i += gapLength - 1;
            continue;
        }
        // "%04x" of at most 0xFFFF writes four digits plus the terminator, which fits.
        char digits[8];
        std::snprintf(digits, sizeof digits, pick(0, 1) == 0 ? "%x" : "%04x",
                      static_cast<unsigned>(groups[static_cast<std::size_t>(i)]));
        for (char* c = digits; *c != '\0'; ++c) {
            if (pick(0, 1) == 0) {
                *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
            }
        }
        text += digits;
        // The last group gets a trailing ":" only when the dotted tail follows.
        if (i + 1 < groupCount || dottedTail) {
            text += ":";
        }
    }
    if (dottedTail) {
        text += RandomIPv4(random);
    }
    return text;
}

TEST(IPAddressText, AgreesWithInetPtonOnRandomValidTexts) {
    // The seed varies per run and is traced, so a failing run can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int i = 0; i < 3000; ++i) {
        const std::string v4 = RandomIPv4(random);
        const std::string v6 = RandomIPv6(random);
        unsigned char bytes[16];
        // The generators are checked against inet_pton first, so a bad text is blamed on the
        // generator, not the parser.
        ASSERT_EQ(::inet_pton(AF_INET, v4.c_str(), bytes), 1) << v4;
        ASSERT_EQ(::inet_pton(AF_INET6, v6.c_str(), bytes), 1) << v6;
        EXPECT_TRUE(ExpectAgreesWithInetPton(v4));
        EXPECT_TRUE(ExpectAgreesWithInetPton(v6));
    }
}

// An octet written with a leading zero ("01") is decimal to us; inet_pton refuses it.
bool HasLeadingZeroOctet(const std::string& text) {
    // Only the part after the last ':' can hold a dotted tail.
    const std::size_t start =
        text.find_last_of(':') == std::string::npos ? 0 : text.find_last_of(':') + 1;
    if (text.find('.', start) == std::string::npos) {
        return false;
    }
    for (std::size_t i = start; i + 1 < text.size(); ++i) {
        const bool octetStart = i == start || text[i - 1] == '.';
        if (octetStart && text[i] == '0' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            return true;
        }
    }
    return false;
}

TEST(IPAddressText, AgreesWithInetPtonOnDamagedTexts) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    static const char kAlphabet[] = "0123456789abcdefABCDEFg:.";
    auto pick = [&](std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(0, high)(random);
    };
    int accepted = 0;
    int rejected = 0;
    for (int i = 0; i < 5000; ++i) {
        // The start is either a valid IPv4 or a valid IPv6 text.
        std::string text = pick(1) == 0 ? RandomIPv4(random) : RandomIPv6(random);
        for (std::size_t edits = pick(2) + 1; edits > 0; --edits) {
            // The text is never empty here, so size() - 1 cannot wrap.
            const std::size_t at = pick(text.size() - 1);
            // The size minus 2 is the last index before the terminator, so every alphabet
            // character can be drawn.
            const char c = kAlphabet[pick(sizeof kAlphabet - 2)];
            // The edit erases, inserts or replaces one character.
            switch (pick(2)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(at, 1, c);
                break;
            default:
                text[at] = c;
                break;
            }
            if (text.empty()) {
                // An empty text is replaced so the next edit still has a position to pick.
                text = "0";
            }
        }
        // Leading-zero octets are where the two parsers differ on purpose, so such texts are
        // skipped.
        if (HasLeadingZeroOctet(text)) {
            continue;
        }
        ++(ExpectAgreesWithInetPton(text) ? accepted : rejected);
    }
    // The damage must leave both kinds of text in good number, or the test proves little.
    EXPECT_GT(accepted, 200);
    EXPECT_GT(rejected, 200);
}

TEST(IPAddressText, LeadingZeroOctetsAreDecimal) {
    // Each octet is read in base ten, so "010" is 10 (0a) and "09" is 9.
    const IPAddress address{NString("010.001.0.09")};
    EXPECT_EQ(Hex(address), "0a010009");
}

TEST(IPAddressSocket, TakesInetAndInet6AddressesOfSufficientLength) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr), 1);
    const IPAddress a(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    EXPECT_EQ(a.Family(), IPAddress::IPv4);
    EXPECT_EQ(Hex(a), "0a010203");
    // A length one byte short of the family's struct is rejected.
    EXPECT_THROW(IPAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4 - 1), InvalidArgument);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // The scope id is taken from sin6_scope_id.
    v6.sin6_scope_id = 7;
    ASSERT_EQ(::inet_pton(AF_INET6, "fe80::abcd", &v6.sin6_addr), 1);
    const IPAddress b(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    EXPECT_EQ(b.Family(), IPAddress::IPv6);
    EXPECT_EQ(Hex(b), "fe80000000000000000000000000abcd");
    EXPECT_EQ(b.ScopeId(), 7u);
    EXPECT_THROW(IPAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6 - 1), InvalidArgument);

    sockaddr_storage unspecified{};
    unspecified.ss_family = AF_UNSPEC;
    // AF_UNSPEC gives an empty address equal to a default-built one, not an error.
    const IPAddress c(reinterpret_cast<const sockaddr*>(&unspecified), sizeof unspecified);
    EXPECT_EQ(c.Family(), IPAddress::NoAddress);
    EXPECT_EQ(c, IPAddress());

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // Non-IP families, a null pointer and a length too short to hold the family are all rejected.
    EXPECT_THROW(IPAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local),
                 InvalidArgument);
    EXPECT_THROW(IPAddress(nullptr, sizeof v4), InvalidArgument);
    EXPECT_THROW(IPAddress(reinterpret_cast<const sockaddr*>(&v4), 1), InvalidArgument);
}

TEST(IPAddressBytes, NeedsTheFamilysLength) {
    const std::uint8_t bytes[16] = {192, 168, 0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The count must equal the family's length exactly: 4 for IPv4 and 16 for IPv6.
    const IPAddress v4(bytes, 4, IPAddress::IPv4);
    EXPECT_EQ(Hex(v4), "c0a80001");
    EXPECT_EQ(v4.Bytes()[4], 0);
    const IPAddress v6(bytes, 16, IPAddress::IPv6);
    EXPECT_EQ(Hex(v6), "c0a8000105060708090a0b0c0d0e0f10");
    EXPECT_EQ(v6.ScopeId(), 0u);

    struct Bad {
        std::uint32_t count;
        std::uint8_t family;
    };
    // The rejects are a wrong count for either family, NoAddress, and the family value 3.
    const Bad kBad[] = {{16, IPAddress::IPv4},
                        {3, IPAddress::IPv4},
                        {4, IPAddress::IPv6},
                        {4, IPAddress::NoAddress},
                        {4, 3}};
    for (const Bad& bad : kBad) {
        SCOPED_TRACE("count " + std::to_string(bad.count) + " family " +
                     std::to_string(bad.family));
        EXPECT_THROW(IPAddress(bytes, bad.count, bad.family), InvalidArgument);
    }
    EXPECT_THROW(IPAddress(nullptr, 4, IPAddress::IPv4), InvalidArgument);
}

TEST(IPAddressOrder, FamilyFirstThenBytesAndZoneIgnored) {
    const IPAddress none;
    const IPAddress low4{NString("1.2.3.4")};
    const IPAddress high4{NString("200.0.0.0")};
    const IPAddress low6{NString("::1")};
    const IPAddress high6{NString("fe80::1%3")};
    // Order goes by family first (NoAddress, IPv4, IPv6) and then by bytes. Checking every pair
    // gives both operators a strict, consistent order.
    const std::vector<IPAddress> ascending = {none, low4, high4, low6, high6};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(std::to_string(i) + " against " + std::to_string(j));
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
        }
    }
    // The scope id takes no part in equality or order.
    EXPECT_EQ(IPAddress(NString("fe80::1%3")), IPAddress(NString("fe80::1%4")));
    EXPECT_EQ(IPAddress(), IPAddress());
}

TEST(IPAddressKinds, UnspecifiedAndLoopback) {
    struct Kind {
        const char* text;
        bool unspecified;
        bool loopback;
    };
    // Every IPv4 address starting with 127 is loopback, but for IPv6 only ::1. An IPv4-mapped 127
    // address is neither unspecified nor loopback.
    const Kind kKinds[] = {{"0.0.0.0", true, false},   {"::", true, false},
                           {"127.0.0.1", false, true}, {"127.255.0.9", false, true},
                           {"::1", false, true},       {"::2", false, false},
                           {"10.0.0.1", false, false}, {"::ffff:127.0.0.1", false, false},
                           {"1::", false, false}};
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.text);
        const IPAddress address{NString(kind.text)};
        EXPECT_EQ(address.IsUnspecified(), kind.unspecified);
        EXPECT_EQ(address.IsLoopback(), kind.loopback);
    }
    // An empty address is neither unspecified nor loopback.
    EXPECT_FALSE(IPAddress().IsUnspecified());
    EXPECT_FALSE(IPAddress().IsLoopback());
}

} // namespace
