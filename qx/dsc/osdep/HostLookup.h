#pragma once

#include "qx/dsc/Noncopyable.h"
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/IPAddress.h"

#include <cstdint>
#include <memory>
#include <vector>

struct addrinfo;

namespace qx::dsc::osdep {

class RecursiveLock;

/// The library's process-wide recursive lock, which guards the host information. It is created
/// before main and outlives the host information instance. Never throws after start-up.
RecursiveLock& LibraryLock();

/// Prepares the socket library and releases it again; on this platform both do nothing.
class SocketInit : private Noncopyable {
public:
    /// Never throws.
    SocketInit() noexcept = default;
    virtual ~SocketInit() = default;
};

/// Bits of the flags of a host-name lookup.
enum LookupFlags : std::uint32_t {
    LookupAddresses = 1,
    LookupIPv4Only = 2,
    LookupCanonicalName = 4,
};

/// The result list of one getaddrinfo call for TCP stream sockets; released on destruction.
class HostLookup : private Noncopyable {
public:
    /// Resolves `name` (passed in the locale's encoding) with LookupFlags: LookupIPv4Only asks
    /// for AF_INET only, LookupCanonicalName for the canonical name. Throws NotResolvedException
    /// when the lookup fails, InvalidLocale or InvalidSequence when the name cannot be converted,
    /// std::bad_alloc.
    HostLookup(const WString& name, std::uint32_t flags);
    ~HostLookup();

    /// The IPv4 and IPv6 addresses of the results, in order; other results are left out. Throws
    /// std::bad_alloc.
    std::vector<IPAddress> GetAddresses() const;
    /// The canonical names the results carry, in order. Throws InvalidLocale, std::bad_alloc.
    std::vector<WString> GetCanonicalNames() const;

private:
    addrinfo* results_ = nullptr;
};

/// Process-wide cache of the host's names, network addresses and the hardware (MAC) address of
/// the adapter behind each address. Refreshed on demand once older than its cache time-out
/// (10 seconds unless the host configuration file says otherwise). Every operation runs under
/// LibraryLock(). Neither copied nor assigned.
class HostInfo : private Noncopyable {
public:
    /// Whether an instance looks at the network at all.
    enum class Network { Disabled, Enabled };

    /// The process-wide instance, created on the first call; the flag of later calls is ignored.
    /// Throws what the constructor throws; a failed creation is tried again on the next call.
    static HostInfo& GetInstance(bool networkEnabled);

    /// A fresh cache: reads the time-out from the host configuration file (a missing or unusable
    /// file or key leaves 10 seconds) and, with the network enabled, the host names and the
    /// addresses the host name resolves to (a failed lookup is absorbed). The library uses only
    /// GetInstance's; separate instances serve tests. Throws InvalidLocale, std::bad_alloc.
    explicit HostInfo(Network network);
    virtual ~HostInfo();

    /// The distinct hardware addresses of the host's adapters ("a4:bb:6d:01:02:03", compared
    /// ignoring case), all-zero ones left out, after a refresh when the cache is stale. A failed
    /// enumeration keeps the previous lists. Throws std::bad_alloc.
    std::vector<WString> GetMACAddresses();

    /// The cached addresses, without refreshing. Throws std::bad_alloc.
    std::vector<IPAddress> GetAddresses() const;
    /// The hardware address of each cached address, in the same order. Throws std::bad_alloc.
    std::vector<WString> GetHardwareAddresses() const;
    /// The host's names, each once, compared ignoring case. Throws std::bad_alloc.
    std::vector<WString> GetHostNames() const;
    /// How old the cache may grow before a refresh; never throws.
    AbsTime GetCacheTimeout() const;
    /// When the cache was last refreshed; MinAbsTime before the first refresh. Never throws.
    AbsTime GetLastRefresh() const;

private:
    struct FallbackHostEntry;

    void LookUpHostNames();
    void RefreshIfStale();
    void AddHostName(const WString& name);

    std::vector<IPAddress> addresses_;
    std::vector<WString> hardwareAddresses_;
    std::vector<WString> hostNames_;
    std::unique_ptr<HostLookup> lookup_;
    std::unique_ptr<FallbackHostEntry> fallbackHostEntry_;
    bool networkEnabled_;
    std::unique_ptr<SocketInit> socketInit_;
    AbsTime lastRefresh_;
    AbsTime cacheTimeout_;
};

/// The file HostInfo reads its cache time-out from: "/etc/tarvane/lumra.ini", section "Shared",
/// key "LocalAdapterCacheTimeoutSeconds" (whole seconds), unless a test pointed it elsewhere.
/// Throws std::bad_alloc.
NString GetHostConfigurationPath();

/// Points the host configuration reader at `path` for instances created afterwards; the empty
/// path restores the default. Meant for tests. Throws std::bad_alloc.
void SetHostConfigurationPath(const NString& path);

/// The text form of a six-byte hardware address: lower-case hexadecimal pairs separated by ":".
/// Throws std::bad_alloc.
WString FormatHardwareAddress(const std::uint8_t* bytes);

/// Each hardware address of the list once, in first-seen order, compared ignoring case, without
/// "00:00:00:00:00:00". Throws std::bad_alloc.
std::vector<WString> DistinctHardwareAddresses(const std::vector<WString>& hardwareAddresses);

} // namespace qx::dsc::osdep
