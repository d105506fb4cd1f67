/*
 * Tests identifier creation and text formatting by reading the produced text back with a small
 * independent parser instead of the library's own decoding. Each identifier goes through
 * CreateUniqueId, then UniqueIdToString, then ParseUuid, and the tests check the parsed fields:
 * version, variant, timestamp order and closeness to the wall clock, and the node. ScopedSource
 * swaps the process-wide hardware address source for one test and puts the old one back, so the
 * tests can drive both the address-derived node and the random node. Forked children show that
 * random nodes do not repeat across processes.
 */
#include "qx/dsc/osdep/UniqueId.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/HostLookup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qx::dsc::WString;
using qx::dsc::exception::InvalidArgument;
using qx::dsc::osdep::CreateUniqueId;
using qx::dsc::osdep::HardwareAddressSource;
using qx::dsc::osdep::HostInfo;
using qx::dsc::osdep::SetHardwareAddressSource;
using qx::dsc::osdep::UniqueIdToString;
using qx::dsc::osdep::test::Ascii;
using qx::dsc::osdep::test::Wide;

// The fields of a standard UUID text, read without the library: "{tttttttt-mmmm-vhhh-sscc-node}".
struct ParsedUuid {
    bool valid = false;
    std::uint64_t timestamp = 0; // 100 ns since 1582-10-15
    unsigned version = 0;
    unsigned variantBits = 0; // top two bits of the clock sequence byte
    unsigned clockSequence = 0;
    std::string node;
};

// Returns valid only for exactly 38 characters: two braces, 32 upper-case hex digits and four
// dashes. Lower-case hex is refused.
ParsedUuid ParseUuid(const std::string& text) {
    ParsedUuid parsed;
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return parsed;
    }
    // Dashes sit at 9, 14, 19 and 24, counting the opening brace as 0. So the node is the 12
    // digits from 25 to 36.
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-'
                 : !(std::isdigit(static_cast<unsigned char>(text[i])) ||
                     (text[i] >= 'A' && text[i] <= 'F'))) {
            return parsed;
        }
    }
    unsigned long timeLow = 0;
    unsigned timeMid = 0;
    unsigned timeHigh = 0;
    unsigned clock = 0;
    if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%4x-", &timeLow, &timeMid, &timeHigh, &clock) !=
        4) {
        return parsed;
    }
    parsed.valid = true;
    // For a time-high field of 0x1ABC, the version is 1 and 0xABC becomes bits 48 to 59 of the
    // timestamp. Time-mid fills bits 32 to 47 and time-low fills bits 0 to 31.
    parsed.version = timeHigh >> 12;
    parsed.timestamp = static_cast<std::uint64_t>(timeLow) |
                       (static_cast<std::uint64_t>(timeMid) << 32) |
                       (static_cast<std::uint64_t>(timeHigh & 0x0FFF) << 48);
    // The top two bits are the variant and the remaining 14 bits are the clock sequence.
    parsed.variantBits = clock >> 14;
    parsed.clockSequence = clock & 0x3FFF;
    parsed.node = text.substr(25, 12);
    return parsed;
}

std::string NewIdText() {
    std::uint8_t bytes[16];
    // CreateUniqueId returns the buffer it filled, and this checks that.
    EXPECT_EQ(CreateUniqueId(bytes), bytes);
    WString text;
    UniqueIdToString(bytes, text);
    return Ascii(text);
}

// Replaces the hardware address source for the lifetime of the object.
class ScopedSource {
public:
    // SetHardwareAddressSource returns the source it replaces, which the destructor restores.
    // Copying is deleted so the restore runs only once.
    explicit ScopedSource(HardwareAddressSource source)
        : previous_(SetHardwareAddressSource(source)) {}
    ScopedSource(const ScopedSource&) = delete;
    ScopedSource& operator=(const ScopedSource&) = delete;
    ~ScopedSource() { SetHardwareAddressSource(previous_); }

private:
    HardwareAddressSource previous_;
};

// An empty address list makes the node random.
std::vector<WString> NoAdapters() {
    return {};
}

TEST(UniqueId, TwoInARowDifferAndTheSecondIsLater) {
    const ScopedSource source(NoAdapters);
    const ParsedUuid first = ParseUuid(NewIdText());
    const ParsedUuid second = ParseUuid(NewIdText());
    ASSERT_TRUE(first.valid && second.valid);
    EXPECT_GT(second.timestamp, first.timestamp);
}

TEST(UniqueId, ManyIdentifiersAreWellFormedDistinctAndIncreasing) {
    const ScopedSource source(NoAdapters);
    std::set<std::string> seen;
    std::uint64_t previous = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = NewIdText();
        SCOPED_TRACE(text);
        const ParsedUuid parsed = ParseUuid(text);
        ASSERT_TRUE(parsed.valid);
        // Position 15 is the first digit after the second dash, which is the version digit.
        EXPECT_EQ(text[15], '1');
        // A variant of binary 10 puts the first clock digit in the range 8 to B.
        EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos);
        EXPECT_EQ(parsed.version, 1u);
        EXPECT_EQ(parsed.variantBits, 2u);
        // The timestamp must rise strictly, even across 2000 calls made back to back.
        EXPECT_GT(parsed.timestamp, previous);
        previous = parsed.timestamp;
        EXPECT_TRUE(seen.insert(text).second);
    }
}

TEST(UniqueId, TimestampIsTheCurrentTimeSince1582) {
    const ScopedSource source(NoAdapters);
    // The RFC 4122 clock starts 12219292800 seconds before the Unix epoch.
    constexpr std::int64_t kUuidToUnix = 12'219'292'800;
    const std::time_t before = std::time(nullptr);
    const ParsedUuid parsed = ParseUuid(NewIdText());
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(parsed.valid);
    // Divides by 10,000,000 to turn 100 ns ticks into seconds. The one-second slack on each side
    // covers truncation and a clock tick between the readings.
    const auto seconds = static_cast<std::int64_t>(parsed.timestamp / 10'000'000) - kUuidToUnix;
    EXPECT_GE(seconds, static_cast<std::int64_t>(before) - 1);
    EXPECT_LE(seconds, static_cast<std::int64_t>(after) + 1);
}

TEST(UniqueId, BytesHoldTheFieldsLittleEndian) {
    const ScopedSource source(NoAdapters);
    std::uint8_t bytes[16];
    CreateUniqueId(bytes);
    WString text;
    UniqueIdToString(bytes, text);
    const ParsedUuid parsed = ParseUuid(Ascii(text));
    ASSERT_TRUE(parsed.valid);
    // Byte 3 is widened before the shift because 0xFF << 24 does not fit in an int.
    const std::uint64_t timeLow = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                  (static_cast<std::uint64_t>(bytes[3]) << 24);
    const std::uint64_t timeMid = bytes[4] | (bytes[5] << 8);
    const std::uint64_t timeHigh = bytes[6] | (bytes[7] << 8);
    EXPECT_EQ(timeHigh >> 12, 1u);
    EXPECT_EQ(timeLow | (timeMid << 32) | ((timeHigh & 0x0FFF) << 48), parsed.timestamp);
    // Byte 8 holds the variant and the high six bits of the clock sequence, and byte 9 holds its
    // low eight bits.
    EXPECT_EQ(bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(((bytes[8] & 0x3F) << 8) | bytes[9], static_cast<int>(parsed.clockSequence));
}

TEST(UniqueIdText, PutsTheBytesInTheirPlaces) {
    struct Case {
        std::uint8_t bytes[16];
        const char* text;
    };
    // The first three groups reverse their bytes and the last eight bytes print in order. For
    // example, 00 01 02 03 becomes "03020100".
    const Case kCases[] = {
        {{}, "{00000000-0000-0000-0000-000000000000}"},
        {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
          0x0F},
         "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
        {{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
          0x00},
         "{CCDDEEFF-AABB-8899-7766-554433221100}"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The old content checks that the output replaces the string rather than appending to it.
        WString text = Wide("old content");
        UniqueIdToString(c.bytes, text);
        EXPECT_EQ(Ascii(text), c.text);
    }
}

TEST(UniqueIdText, NullBytesAreRefused) {
    WString text;
    EXPECT_THROW(UniqueIdToString(nullptr, text), InvalidArgument);
    EXPECT_THROW(CreateUniqueId(nullptr), InvalidArgument);
}

// Sources of hardware addresses for the node cases; each a plain function.
std::vector<WString> FirstIsZero() {
    return {Wide("00:00:00:00:00:00"), Wide("aa:bb:cc:dd:ee:ff"), Wide("11:22:33:44:55:66")};
}
std::vector<WString> UpperCaseWithTail() {
    return {Wide("AA:BB:CC:DD:EE:FF:00:11")};
}
std::vector<WString> OnlyZero() {
    return {Wide("00:00:00:00:00:00")};
}
std::vector<WString> TooShort() {
    return {Wide("aa:bb:cc:dd:ee:f"), Wide("11:22:33:44:55:66")};
}
std::vector<WString> WrongSeparator() {
    return {Wide("aa-bb-cc-dd-ee-ff")};
}
std::vector<WString> NotHex() {
    return {Wide("aa:bb:cc:dd:ee:fg")};
}

TEST(UniqueIdNode, ComesFromTheFirstNonZeroHardwareAddress) {
    struct Case {
        const char* name;
        HardwareAddressSource source;
        const char* node; // null: random
    };
    // Only the first non-zero entry is tried. In the too-short case the valid address that follows
    // is not used, so the node is random.
    const Case kCases[] = {
        {"first non-zero entry", FirstIsZero, "AABBCCDDEEFF"},
        {"upper case, text after the sixth pair", UpperCaseWithTail, "AABBCCDDEEFF"},
        {"no adapters", NoAdapters, nullptr},
        {"only the zero address", OnlyZero, nullptr},
        {"first entry too short", TooShort, nullptr},
        {"wrong separator", WrongSeparator, nullptr},
        {"not hexadecimal", NotHex, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ScopedSource source(c.source);
        std::set<std::string> nodes;
        for (int i = 0; i < 20; ++i) {
            const std::string text = NewIdText();
            const ParsedUuid parsed = ParseUuid(text);
            ASSERT_TRUE(parsed.valid) << text;
            if (c.node != nullptr) {
                // The substring from 25 includes the closing brace.
                EXPECT_EQ(text.substr(25), std::string(c.node) + "}");
                continue;
            }
            // A random node has the top bit of its first byte set.
            EXPECT_NE(std::string("89ABCDEF").find(parsed.node[0]), std::string::npos) << text;
            nodes.insert(parsed.node);
        }
        if (c.node == nullptr) {
            // Twenty random nodes must give at least 16 distinct values.
            EXPECT_GT(nodes.size(), 15u) << "random nodes repeat";
        }
    }
}

TEST(UniqueIdNode, DefaultSourceIsTheHostInformation) {
    const std::vector<WString> addresses = HostInfo::GetInstance(true).GetMACAddresses();
    const ParsedUuid parsed = ParseUuid(NewIdText());
    ASSERT_TRUE(parsed.valid);
    if (addresses.empty()) {
        EXPECT_NE(std::string("89ABCDEF").find(parsed.node[0]), std::string::npos);
        return;
    }
    std::string expected;
    // The expected node is the first listed address with its colons removed and its letters in
    // upper case.
    for (char c : Ascii(addresses.front())) {
        if (c != ':') {
            expected.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    EXPECT_EQ(parsed.node, expected);
}

// Random nodes come from the kernel, not from rand(): two children forked from one state, where
// rand() would repeat itself, still get different nodes.
TEST(UniqueIdNode, RandomNodesDifferBetweenForkedProcesses) {
    const ScopedSource source(NoAdapters);
    std::vector<std::string> nodes;
    for (int child = 0; child < 2; ++child) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child sends bytes 10 to 15 (the node) through the pipe. It leaves with _exit so the
        // parent's atexit handlers and stdio buffers are not run or flushed twice.
        if (pid == 0) {
            ::close(pipeFds[0]);
            std::uint8_t bytes[16];
            CreateUniqueId(bytes);
            const ssize_t written = ::write(pipeFds[1], bytes + 10, 6);
            ::_exit(written == 6 ? 0 : 1);
        }
        ::close(pipeFds[1]);
        char node[6] = {};
        EXPECT_EQ(::read(pipeFds[0], node, sizeof node), 6);
        ::close(pipeFds[0]);
        int status = 0;
        // Reaping each child before forking the next leaves no zombie behind.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        nodes.emplace_back(node, sizeof node);
    }
    EXPECT_NE(nodes[0], nodes[1]);
}

} // namespace
