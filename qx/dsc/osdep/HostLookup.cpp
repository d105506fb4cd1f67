/*
 * Resolves host names through getaddrinfo and keeps a process-wide record of this host's names,
 * addresses and hardware addresses. Every read and change of the shared state holds LibraryLock, a
 * recursive lock, so HostInfo's constructor may call GetHostConfigurationPath while already
 * holding it. HostInfo keeps addresses_ and hardwareAddresses_ as parallel lists, one hardware
 * address per address: LookUpHostNames fills them once from the resolved host name, and
 * RefreshIfStale, run by GetMACAddresses, replaces both from the interface list once the cache
 * timeout has passed. The other getters return copies without refreshing.
 */
#include "qx/dsc/osdep/HostLookup.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/RecursiveLock.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include "conf/conf.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

using exception::InvalidArgument;

const char kDefaultConfigurationPath[] = "/etc/tarvane/lumra.ini";
const char kConfigurationSection[] = "Shared";
const char kCacheTimeoutKey[] = "LocalAdapterCacheTimeoutSeconds";
const wchar_t kZeroHardwareAddress[] = L"00:00:00:00:00:00";
constexpr std::int64_t kDefaultCacheTimeoutSeconds = 10;

// Created during static initialisation, as the library promises, so that it exists before and
// outlives the host information instance, which is created later under it.
[[maybe_unused]] RecursiveLock& startupLock = LibraryLock();

// A function-local static, built on first use rather than depending on the order of static
// initialisation; empty means the default path.
NString& ConfigurationPathOverride() {
    static NString path;
    return path;
}

// Reads values of one section of an INI file. An empty section or key stands for the defaults.
class ConfigurationReader {
public:
    ConfigurationReader(const NString& path, const char* section,
                        const char* defaultSection = "Orvalis", const char* defaultKey = "Default")
        : file_(conf_create(CONF_FLAGS_DEFAULT)),
          section_(*section != '\0' ? section : defaultSection), defaultKey_(defaultKey) {
        // When creating or loading the file fails, every lookup gives nothing rather than
        // throwing.
        loaded_ = file_ != nullptr && conf_loadFile(file_.get(), path.Data()) == CONF_OK;
    }

    /// The value of `key` as an unsigned 32-bit number; nothing when the file could not be read,
    /// the section or key is missing, or the value is not such a number.
    std::optional<std::uint32_t> GetUInt32(const char* key) const {
        std::uint32_t value = 0;
        if (!loaded_ ||
            conf_getUInt32(file_.get(), section_.Data(), *key != '\0' ? key : defaultKey_.Data(),
                           &value) != CONF_FOUND) {
            return std::nullopt;
        }
        return value;
    }

private:
    struct Destroy {
        void operator()(ConfFile* file) const { conf_destroy(file); }
    };
    std::unique_ptr<ConfFile, Destroy> file_;
    NString section_;
    NString defaultKey_;
    bool loaded_ = false;
};

bool IsNegative(const AbsTime& time) {
    return time.seconds < 0;
}

bool IsLater(const AbsTime& a, const AbsTime& b) {
    // Seconds decide first, then the fraction; equal times are not later.
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.fraction > b.fraction;
}

struct FreeInterfaceList {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Owns one socket descriptor.
class Socket {
public:
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The addresses and the hardware address of one network interface.
struct Adapter {
    std::vector<IPAddress> addresses;
    // An interface seen with no hardware address keeps this zero address, which makes
    // RefreshIfStale skip it.
    WString hardwareAddress{kZeroHardwareAddress};
};

} // namespace

RecursiveLock& LibraryLock() {
    static RecursiveLock lock;
    return lock;
}

NString GetHostConfigurationPath() {
    ScopedLock guard(LibraryLock());
    const NString& path = ConfigurationPathOverride();
    return path.IsEmpty() ? NString(kDefaultConfigurationPath) : path;
}

void SetHostConfigurationPath(const NString& path) {
    ScopedLock guard(LibraryLock());
    ConfigurationPathOverride() = path;
}

WString FormatHardwareAddress(const std::uint8_t* bytes) {
    if (bytes == nullptr) {
        QX_THROW(InvalidArgument);
    }
    // Six two-digit fields and five colons take 17 characters plus the terminator; bytes must
    // point at six readable bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4], bytes[5]);
    WString result;
    for (const char* c = text; *c != '\0'; ++c) {
        // Every character here is ASCII, so widening each char alone is exact.
        result.Append(1, static_cast<wchar_t>(*c));
    }
    return result;
}

std::vector<WString> DistinctHardwareAddresses(const std::vector<WString>& hardwareAddresses) {
    std::vector<WString> result;
    for (const WString& address : hardwareAddresses) {
        // Drops the zero address and later copies, keeping first-seen order: {a, zero, b, a} gives
        // {a, b}.
        if (address == kZeroHardwareAddress ||
            std::find(result.begin(), result.end(), address) != result.end()) {
            continue;
        }
        result.push_back(address);
    }
    return result;
}

HostLookup::HostLookup(const WString& name, std::uint32_t flags) {
    const NString narrowName(name);
    addrinfo hints{};
    // LookupIPv4Only limits results to AF_INET; SOCK_STREAM with TCP keeps one entry per address
    // rather than one per socket type.
    hints.ai_family = (flags & LookupIPv4Only) != 0 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = (flags & LookupCanonicalName) != 0 ? AI_CANONNAME : 0;
    // EAI_SYSTEM is given as the result that marks a failed system call; any nonzero status left
    // afterwards becomes NotResolvedException.
    const int status =
        RetryOnEintr([&] { return ::getaddrinfo(narrowName.Data(), nullptr, &hints, &results_); },
                     [](int result) { return result == EAI_SYSTEM; });
    if (status != 0) {
        results_ = nullptr;
        QX_THROW(NotResolvedException);
    }
}

HostLookup::~HostLookup() {
    if (results_ != nullptr) {
        ::freeaddrinfo(results_);
    }
}

std::vector<IPAddress> HostLookup::GetAddresses() const {
    std::vector<IPAddress> result;
    for (const addrinfo* entry = results_; entry != nullptr; entry = entry->ai_next) {
        // Entries of other families, or with no address, are skipped.
        if (entry->ai_addr == nullptr ||
            (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) {
            continue;
        }
        try {
            result.emplace_back(entry->ai_addr, static_cast<std::uint32_t>(entry->ai_addrlen));
        } catch (const InvalidArgument&) {
            // A result that does not convert is not one of the host's addresses.
        }
    }
    return result;
}

std::vector<WString> HostLookup::GetCanonicalNames() const {
    std::vector<WString> result;
    for (const addrinfo* entry = results_; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_canonname != nullptr) {
            result.emplace_back(entry->ai_canonname);
        }
    }
    return result;
}

// Kept when the host name cannot be resolved: the name with the loopback address.
struct HostInfo::FallbackHostEntry {
    WString name;
    std::vector<WString> aliases;
    int family = AF_INET;
    int addressLength = 4;
    std::array<std::uint8_t, 4> address{127, 0, 0, 1};
};

HostInfo& HostInfo::GetInstance(bool networkEnabled) {
    ScopedLock guard(LibraryLock());
    // The instance is built only on the first call, so the networkEnabled of any later call has no
    // effect; LibraryLock is already held when the constructor takes it again.
    static HostInfo instance(networkEnabled ? Network::Enabled : Network::Disabled);
    return instance;
}

HostInfo::HostInfo(Network network)
    : networkEnabled_(network == Network::Enabled),
      lastRefresh_(MinAbsTime), cacheTimeout_{0, kDefaultCacheTimeoutSeconds} {
    ScopedLock guard(LibraryLock());
    const ConfigurationReader reader(GetHostConfigurationPath(), kConfigurationSection);
    // Read before the network check, so the timeout is set even with the network disabled; a
    // missing file, section or key, or a value that is no number, keeps the default.
    if (const std::optional<std::uint32_t> seconds = reader.GetUInt32(kCacheTimeoutKey)) {
        cacheTimeout_ = AbsTime{0, static_cast<std::int64_t>(*seconds)};
    }
    // With the network disabled no socket setup or lookup happens and RefreshIfStale returns at
    // once, so the lists stay empty.
    if (!networkEnabled_) {
        return;
    }
    socketInit_ = std::make_unique<SocketInit>();
    LookUpHostNames();
}

HostInfo::~HostInfo() {
    ScopedLock guard(LibraryLock());
    // Released under the same lock every getter takes.
    lookup_.reset();
    fallbackHostEntry_.reset();
    socketInit_.reset();
    addresses_.clear();
    hardwareAddresses_.clear();
    hostNames_.clear();
}

void HostInfo::AddHostName(const WString& name) {
    // Keeps hostNames_ free of repeats, in first-added order.
    if (std::find(hostNames_.begin(), hostNames_.end(), name) == hostNames_.end()) {
        hostNames_.push_back(name);
    }
}

void HostInfo::LookUpHostNames() {
    char buffer[256] = {};
    // A name that fills the buffer is cut, not left without its terminator.
    const bool named = ::gethostname(buffer, sizeof buffer - 1) == 0;
    const WString hostName =
        named ? WString(static_cast<const char*>(buffer)) : WString(L"localhost");

    try {
        lookup_ = std::make_unique<HostLookup>(hostName, LookupAddresses | LookupCanonicalName);
        for (const IPAddress& address : lookup_->GetAddresses()) {
            // Unspecified, loopback and repeated addresses are left out; each kept address gets
            // the zero hardware address, keeping the two lists the same length.
            if (address.IsUnspecified() || address.IsLoopback() ||
                std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end()) {
                continue;
            }
            hardwareAddresses_.emplace_back(kZeroHardwareAddress);
            addresses_.push_back(address);
        }
        for (const WString& name : lookup_->GetCanonicalNames()) {
            AddHostName(name);
        }
    } catch (const NotResolvedException&) {
        // A failed resolution records the name in a fallback entry and leaves the lists as they
        // were.
        fallbackHostEntry_ = std::make_unique<FallbackHostEntry>();
        fallbackHostEntry_->name = hostName;
    }

    // Added whatever the lookup gave; AddHostName drops repeats, so when gethostname failed
    // "localhost" is listed once.
    AddHostName(WString(L"localhost"));
    if (named) {
        AddHostName(hostName);
    }
}

void HostInfo::RefreshIfStale() {
    if (!networkEnabled_) {
        return;
    }
    const AbsTime now = Now();
    AbsTime age = now - lastRefresh_;
    // A clock that went back still counts its distance as age.
    if (IsNegative(age)) {
        age = AbsTime{} - age;
    }
    // Refreshes only when the age is strictly above the timeout: with a timeout of 10 s an age of
    // exactly 10 s keeps the cache.
    if (!IsLater(age, cacheTimeout_)) {
        return;
    }

    ifaddrs* rawList = nullptr;
    if (RetryOnEintr([&] { return ::getifaddrs(&rawList); }) != 0) {
        // On failure the old lists and lastRefresh_ stay, so the next call tries again.
        return;
    }
    const std::unique_ptr<ifaddrs, FreeInterfaceList> list(rawList);
    const Socket socket(
        RetryOnEintr([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    // As above: without a socket no hardware address can be asked for, so nothing is replaced.
    if (socket.get() < 0) {
        return;
    }

    // Ordered by name, ignoring case, so the lists come out in a stable order.
    std::map<NString, Adapter> adapters;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) {
            continue;
        }
        switch (entry->ifa_addr->sa_family) {
        case AF_INET:
            adapters[NString(entry->ifa_name)].addresses.emplace_back(entry->ifa_addr,
                                                                      sizeof(sockaddr_in));
            break;
        case AF_INET6:
            adapters[NString(entry->ifa_name)].addresses.emplace_back(entry->ifa_addr,
                                                                      sizeof(sockaddr_in6));
            break;
        case AF_PACKET: {
            ifreq request{};
            // The name must fit ifr_name together with its terminator before strcpy.
            if (std::strlen(entry->ifa_name) >= sizeof request.ifr_name) {
                break;
            }
            std::strcpy(request.ifr_name, entry->ifa_name);
            // SIOCGIFHWADDR is asked through the socket; only the first six bytes of the answer
            // are used.
            if (RetryOnEintr([&] { return ::ioctl(socket.get(), SIOCGIFHWADDR, &request); }) != 0) {
                break;
            }
            std::uint8_t bytes[6];
            std::memcpy(bytes, request.ifr_hwaddr.sa_data, sizeof bytes);
            adapters[NString(entry->ifa_name)].hardwareAddress = FormatHardwareAddress(bytes);
            break;
        }
        default:
            break;
        }
    }

    std::vector<IPAddress> addresses;
    std::vector<WString> hardwareAddresses;
    for (const auto& [name, adapter] : adapters) {
        // Interfaces whose hardware address is still zero are left out.
        if (adapter.hardwareAddress == kZeroHardwareAddress) {
            continue;
        }
        // An interface with no IP address still lists its hardware address, paired with a default
        // IPAddress so the lists stay parallel.
        if (adapter.addresses.empty()) {
            hardwareAddresses.push_back(adapter.hardwareAddress);
            addresses.emplace_back();
            continue;
        }
        for (const IPAddress& address : adapter.addresses) {
            hardwareAddresses.push_back(adapter.hardwareAddress);
            addresses.push_back(address);
        }
    }
    // The loopback addresses close both lists, each paired with the zero hardware address.
    hardwareAddresses.emplace_back(kZeroHardwareAddress);
    addresses.emplace_back(NString("127.0.0.1"));
    hardwareAddresses.emplace_back(kZeroHardwareAddress);
    addresses.emplace_back(NString("::1"));

    addresses_ = std::move(addresses);
    hardwareAddresses_ = std::move(hardwareAddresses);
    // Only a completed refresh moves the timestamp.
    lastRefresh_ = now;
}

std::vector<WString> HostInfo::GetMACAddresses() {
    ScopedLock guard(LibraryLock());
    RefreshIfStale();
    // The parallel list holds one entry per address and zero entries for loopback, so repeats and
    // zeros are removed here.
    return DistinctHardwareAddresses(hardwareAddresses_);
}

std::vector<IPAddress> HostInfo::GetAddresses() const {
    ScopedLock guard(LibraryLock());
    // A copy, taken without refreshing.
    return addresses_;
}

std::vector<WString> HostInfo::GetHardwareAddresses() const {
    ScopedLock guard(LibraryLock());
    return hardwareAddresses_;
}

std::vector<WString> HostInfo::GetHostNames() const {
    ScopedLock guard(LibraryLock());
    return hostNames_;
}

AbsTime HostInfo::GetCacheTimeout() const {
    ScopedLock guard(LibraryLock());
    return cacheTimeout_;
}

AbsTime HostInfo::GetLastRefresh() const {
    ScopedLock guard(LibraryLock());
    return lastRefresh_;
}

} // namespace qx::dsc::osdep
