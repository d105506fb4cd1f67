/*
 * Checks host information: the cache timeout read from the Shared section of a configuration file
 * whose path can be overridden, how HostInfo refreshes and caches adapter data, its host names and
 * addresses, hardware-address formatting and de-duplication, and HostLookup resolution.
 * ScopedConfigurationPath points the reader at a fixture file and restores the default when it
 * goes out of scope. Enumeration tests run a child in a fresh network namespace, may create
 * interfaces with shell commands, and compare the text report the child sends back through a pipe.
 * They skip when the namespace or the interfaces cannot be made.
 */
#include "qx/dsc/osdep/HostLookup.h"

#include "TestSupport.h"
#include "qx/dsc/Exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using qx::dsc::NString;
using qx::dsc::WString;
using qx::dsc::osdep::AbsTime;
using qx::dsc::osdep::DistinctHardwareAddresses;
using qx::dsc::osdep::FormatHardwareAddress;
using qx::dsc::osdep::GetHostConfigurationPath;
using qx::dsc::osdep::HostInfo;
using qx::dsc::osdep::HostLookup;
using qx::dsc::osdep::IPAddress;
using qx::dsc::osdep::LookupAddresses;
using qx::dsc::osdep::LookupCanonicalName;
using qx::dsc::osdep::LookupIPv4Only;
using qx::dsc::osdep::MinAbsTime;
using qx::dsc::osdep::NotResolvedException;
using qx::dsc::osdep::SetHostConfigurationPath;
using qx::dsc::osdep::test::Ascii;
using qx::dsc::osdep::test::TemporaryDirectoryTest;
using qx::dsc::osdep::test::Wide;

std::vector<std::string> AsciiList(const std::vector<WString>& list) {
    std::vector<std::string> result;
    for (const WString& text : list) {
        result.push_back(Ascii(text));
    }
    return result;
}

// Points the host configuration reader at a file for the lifetime of the object.
class ScopedConfigurationPath {
public:
    // Clearing with an empty NString in the destructor restores the default path, as
    // DefaultsToTheHostFile shows; copies are deleted so only one object resets it.
    explicit ScopedConfigurationPath(const std::string& path) {
        SetHostConfigurationPath(NString(path.c_str()));
    }
    ScopedConfigurationPath(const ScopedConfigurationPath&) = delete;
    ScopedConfigurationPath& operator=(const ScopedConfigurationPath&) = delete;
    ~ScopedConfigurationPath() { SetHostConfigurationPath(NString()); }
};

class HostConfigurationTest : public TemporaryDirectoryTest {
protected:
    // Writes the fixture file and returns its path.
    std::string WriteConfiguration(const std::string& content) {
        const std::string path = At("lumra.ini");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
};

TEST_F(HostConfigurationTest, CacheTimeoutComesFromTheSharedSection) {
    struct Case {
        const char* name;
        const char* content; // null: no file
        std::int64_t seconds;
    };
    // A valid timeout is a whole number from 0 to 4294967295, and the key matches regardless of
    // case and of spaces around the key and value. A missing file, section or key, or any other
    // value, falls back to 10 seconds.
    const Case kCases[] = {
        {"value", "[Shared]\nLocalAdapterCacheTimeoutSeconds=25\n", 25},
        {"zero", "[Shared]\nLocalAdapterCacheTimeoutSeconds=0\n", 0},
        {"largest", "[Shared]\nLocalAdapterCacheTimeoutSeconds=4294967295\n", 4294967295},
        {"other keys around", "[Shared]\nA=1\n localadaptercachetimeoutseconds = 7 \nB=2\n", 7},
        {"no file", nullptr, 10},
        {"empty file", "", 10},
        {"other section", "[Orvalis]\nLocalAdapterCacheTimeoutSeconds=3\n", 10},
        {"no such key", "[Shared]\nOther=3\n", 10},
        {"not a number", "[Shared]\nLocalAdapterCacheTimeoutSeconds=soon\n", 10},
        {"negative", "[Shared]\nLocalAdapterCacheTimeoutSeconds=-1\n", 10},
        {"too large", "[Shared]\nLocalAdapterCacheTimeoutSeconds=4294967296\n", 10},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            c.content != nullptr ? WriteConfiguration(c.content) : At("missing.ini");
        // The path stays set while this case's HostInfo is built and is reset at the end of the
        // iteration.
        const ScopedConfigurationPath scoped(path);
        EXPECT_EQ(Ascii(WString(GetHostConfigurationPath())), path);
        // Network is disabled, yet the timeout is still read from the configuration.
        const HostInfo info(HostInfo::Network::Disabled);
        EXPECT_EQ(info.GetCacheTimeout(), (AbsTime{0, c.seconds}));
        // The file is removed so the next case starts without it; for "no file" the failed removal
        // is ignored.
        std::remove(path.c_str());
    }
}

TEST(HostConfigurationPath, DefaultsToTheHostFile) {
    // Setting and then clearing a path shows that an empty path brings back the built-in default.
    SetHostConfigurationPath(NString("/elsewhere.ini"));
    SetHostConfigurationPath(NString());
    EXPECT_EQ(Ascii(WString(GetHostConfigurationPath())), "/etc/tarvane/lumra.ini");
}

TEST_F(HostConfigurationTest, ZeroTimeoutRefreshesOnEveryCall) {
    const ScopedConfigurationPath scoped(
        WriteConfiguration("[Shared]\nLocalAdapterCacheTimeoutSeconds=0\n"));
    HostInfo info(HostInfo::Network::Enabled);
    EXPECT_EQ(info.GetLastRefresh(), MinAbsTime);
    AbsTime previous = MinAbsTime;
    // With timeout 0 every GetMACAddresses call refreshes, so the refresh time must strictly
    // increase; the 2 ms sleep keeps two refreshes from sharing a timestamp.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        info.GetMACAddresses();
        const AbsTime refreshed = info.GetLastRefresh();
        EXPECT_TRUE(
            refreshed.seconds > previous.seconds ||
            (refreshed.seconds == previous.seconds && refreshed.fraction > previous.fraction));
        previous = refreshed;
        ::usleep(2000);
    }
}

TEST_F(HostConfigurationTest, DefaultTimeoutKeepsTheCacheForTenSeconds) {
    const ScopedConfigurationPath scoped(At("missing.ini"));
    // With no file the ten-second default applies, so a second call 2 ms later must return the
    // cached list and keep the same refresh time.
    HostInfo info(HostInfo::Network::Enabled);
    const std::vector<WString> first = info.GetMACAddresses();
    const AbsTime refreshed = info.GetLastRefresh();
    EXPECT_NE(refreshed, MinAbsTime);
    ::usleep(2000);
    EXPECT_EQ(AsciiList(info.GetMACAddresses()), AsciiList(first));
    EXPECT_EQ(info.GetLastRefresh(), refreshed);
}

TEST(HostInfo, WithoutNetworkEverythingStaysEmpty) {
    // A disabled HostInfo never refreshes, so its refresh time stays at MinAbsTime and every list
    // is empty.
    HostInfo info(HostInfo::Network::Disabled);
    EXPECT_TRUE(info.GetMACAddresses().empty());
    EXPECT_TRUE(info.GetAddresses().empty());
    EXPECT_TRUE(info.GetHostNames().empty());
    EXPECT_EQ(info.GetLastRefresh(), MinAbsTime);
}

TEST(HostInfo, HostNamesHoldLocalhostAndTheHostNameOnce) {
    char name[256] = {};
    // One byte short of the zeroed buffer, so the name stays terminated even if gethostname cuts
    // it.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const HostInfo info(HostInfo::Network::Enabled);
    const std::vector<std::string> names = AsciiList(info.GetHostNames());
    EXPECT_NE(std::find(names.begin(), names.end(), "localhost"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), std::string(name)), names.end());
    // Every pair is compared, so no name may appear twice under WString's Compare.
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            EXPECT_NE(WString(Wide(names[i])).Compare(Wide(names[j])), 0) << names[i];
        }
    }
    // The addresses the host name resolves to are neither loopback nor unspecified.
    for (const IPAddress& address : info.GetAddresses()) {
        EXPECT_FALSE(address.IsLoopback());
        EXPECT_FALSE(address.IsUnspecified());
    }
}

TEST(HostInfo, GetInstanceKeepsTheFirstInstance) {
    // Whatever flag later calls pass, the first instance comes back.
    HostInfo& first = HostInfo::GetInstance(true);
    EXPECT_EQ(&HostInfo::GetInstance(false), &first);
    EXPECT_EQ(&HostInfo::GetInstance(true), &first);
}

TEST(HardwareAddressText, IsLowerCaseHexPairs) {
    const std::uint8_t bytes[6] = {0xA4, 0xBB, 0x6D, 0x01, 0x02, 0x03};
    EXPECT_EQ(Ascii(FormatHardwareAddress(bytes)), "a4:bb:6d:01:02:03");
    const std::uint8_t zero[6] = {};
    EXPECT_EQ(Ascii(FormatHardwareAddress(zero)), "00:00:00:00:00:00");
}

TEST(HardwareAddressText, DistinctDropsRepeatsIgnoringCaseAndTheZeroAddress) {
    std::vector<WString> list;
    for (const char* text : {"00:00:00:00:00:00", "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF",
                             "02:00:00:00:00:0a", "aa:bb:cc:dd:ee:ff", "00:00:00:00:00:00"}) {
        list.push_back(Wide(text));
    }
    // Repeats are dropped regardless of case, keeping the first spelling in order of first
    // appearance, and the zero address is removed wherever it appears.
    EXPECT_EQ(AsciiList(DistinctHardwareAddresses(list)),
              (std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "02:00:00:00:00:0a"}));
    EXPECT_TRUE(DistinctHardwareAddresses({}).empty());
}

TEST(HostLookup, ResolvesLocalhostAndRefusesTheEmptyName) {
    // Both addresses and canonical names are asked for; with LookupIPv4Only alone only IPv4
    // addresses come back and no canonical names.
    const HostLookup any(Wide("localhost"), LookupAddresses | LookupCanonicalName);
    const std::vector<IPAddress> addresses = any.GetAddresses();
    ASSERT_FALSE(addresses.empty());
    for (const IPAddress& address : addresses) {
        EXPECT_TRUE(address.IsLoopback());
    }
    EXPECT_FALSE(any.GetCanonicalNames().empty());

    const HostLookup v4(Wide("localhost"), LookupIPv4Only);
    for (const IPAddress& address : v4.GetAddresses()) {
        EXPECT_EQ(address.Family(), IPAddress::IPv4);
    }
    EXPECT_TRUE(v4.GetCanonicalNames().empty());

    // An empty name throws NotResolvedException instead of resolving.
    EXPECT_THROW(HostLookup(WString(), LookupAddresses), NotResolvedException);
}

// What a child in its own network namespace saw; ran is false when the test was skipped.
struct NamespaceResult {
    bool ran = false;
    std::string report;
};

std::string AddressHex(const IPAddress& address) {
    // IPv4 gives 4 bytes, IPv6 16, and any other family none, so such an address prints as "0:"
    // followed by nothing.
    const std::size_t length = address.Family() == IPAddress::IPv4   ? 4
                               : address.Family() == IPAddress::IPv6 ? 16
                                                                     : 0;
    std::string text = std::to_string(address.Family()) + ":";
    // Two lowercase hex digits and a terminator per address byte.
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", address.Bytes()[i]);
        text += pair;
    }
    return text;
}

// Exit codes kept apart from 0 and 1, which the child uses for a finished or short write.
constexpr int kNoNamespace = 77;
constexpr int kCommandsFailed = 78;

// Runs `commands` (shell, may be empty) and then a fresh HostInfo's enumeration in a child that
// has its own empty network namespace; returns the child's report, one line per entry:
// "mac <address>" for GetMACAddresses, then "entry <hardware address> <address bytes>".
// Skips the test when the namespace cannot be made (not root) or the commands fail.
NamespaceResult EnumerateInEmptyNetwork(const char* commands) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::unshare(CLONE_NEWNET) != 0) {
            ::_exit(kNoNamespace);
        }
        // An empty command string skips the shell; a nonzero result from system, such as a failure
        // that set -e makes fatal, means the test cannot run.
        if (*commands != '\0' && std::system(commands) != 0) {
            ::_exit(kCommandsFailed);
        }
        // The report is built first and sent in one write, so a short write turns into exit code
        // 1.
        std::ostringstream report;
        // Exceptions are written into the report, so they show up in the comparison instead of
        // ending the child.
        try {
            HostInfo info(HostInfo::Network::Enabled);
            for (const WString& mac : info.GetMACAddresses()) {
                report << "mac " << Ascii(mac) << "\n";
            }
            const std::vector<IPAddress> addresses = info.GetAddresses();
            const std::vector<WString> macs = info.GetHardwareAddresses();
            // Addresses and hardware addresses are paired by index, so each entry line joins an
            // address with the hardware address at the same position.
            for (std::size_t i = 0; i < addresses.size() && i < macs.size(); ++i) {
                report << "entry " << Ascii(macs[i]) << " " << AddressHex(addresses[i]) << "\n";
            }
        } catch (const std::exception& error) {
            report << "exception " << error.what() << "\n";
        }
        const std::string text = report.str();
        // The child leaves with _exit so that destructors and gtest state inherited from the
        // parent do not run a second time.
        const ssize_t written = ::write(pipeFds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    NamespaceResult result;
    char buffer[4096];
    // End of file comes once the child exits, because the parent closed its own write end before
    // reading; EINTR retries, and any other error ends the loop with what was read so far.
    for (;;) {
        const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
        if (count > 0) {
            result.report.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // Both skip codes return with ran still false, leaving the caller to call GTEST_SKIP; the
    // reason is printed to stderr.
    if (code == kNoNamespace || code == kCommandsFailed) {
        std::fprintf(stderr, "*** SKIPPED: %s ***\n",
                     code == kNoNamespace ? "no private network namespace (needs root)"
                                          : "could not create test interfaces with 'ip'");
        return result;
    }
    EXPECT_EQ(code, 0);
    result.ran = true;
    return result;
}

TEST(HostInfoEnumeration, NoNetworkGivesAnEmptyList) {
    // With no commands the namespace has no interfaces except loopback.
    const NamespaceResult result = EnumerateInEmptyNetwork("");
    if (!result.ran) {
        GTEST_SKIP() << "needs root for a private network namespace";
    }
    // Only the loopback adapter exists; its entries carry the zero address.
    EXPECT_EQ(result.report, "entry 00:00:00:00:00:00 1:7f000001\n"
                             "entry 00:00:00:00:00:00 2:00000000000000000000000000000001\n");
}

TEST(HostInfoEnumeration, AdaptersGiveLowerCaseAddressesOnce) {
    // b0 carries two addresses; v0 shares b0's hardware address (written in upper case here);
    // v1 has none.
    const NamespaceResult result = EnumerateInEmptyNetwork(
        "set -e; exec >/dev/null 2>&1;"
        "ip link add b0 type bridge; ip link set b0 address A4:BB:6D:01:02:03;"
        "ip addr add 10.9.0.1/24 dev b0; ip addr add 10.9.0.2/24 dev b0;"
        "ip link add v0 type veth peer name v1;"
        "ip link set v0 address A4:BB:6D:01:02:03; ip link set v1 address 02:00:00:00:00:0A");
    if (!result.ran) {
        GTEST_SKIP() << "needs root and 'ip' for a private network namespace";
    }
    EXPECT_EQ(result.report, "mac a4:bb:6d:01:02:03\n"
                             "mac 02:00:00:00:00:0a\n"
                             "entry a4:bb:6d:01:02:03 1:0a090001\n"
                             "entry a4:bb:6d:01:02:03 1:0a090002\n"
                             "entry a4:bb:6d:01:02:03 0:\n"
                             "entry 02:00:00:00:00:0a 0:\n"
                             "entry 00:00:00:00:00:00 1:7f000001\n"
                             "entry 00:00:00:00:00:00 2:00000000000000000000000000000001\n");
}

} // namespace
