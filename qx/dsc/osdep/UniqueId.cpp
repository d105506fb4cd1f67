#include "qx/dsc/osdep/UniqueId.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/AbsTimeToString.h"
#include "qx/dsc/osdep/HostLookup.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <sys/random.h>

namespace qx::dsc::osdep {

namespace {

using exception::InvalidArgument;

constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1904-01-01.
constexpr std::int64_t kSecondsFrom1601To1904 = 9'561'628'800;
// 100-nanosecond intervals from 1582-10-15, the start of the identifiers' clock, to 1601-01-01.
constexpr std::uint64_t kIntervalsFrom1582To1601 = 5'748'192'000'000'000;
const wchar_t kZeroHardwareAddress[] = L"00:00:00:00:00:00";

std::atomic<HardwareAddressSource> hardwareAddressSource{nullptr};

// The monotonic clock in whole 100-nanosecond units; a failed reading counts as 0.
std::int64_t Monotonic100ns() {
    timespec reading{};
    if (::clock_gettime(CLOCK_MONOTONIC, &reading) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(reading.tv_sec) * kIntervalsPerSecond + reading.tv_nsec / 100;
}

// Internal times follow the monotonic clock from the first use on, anchored once to the wall
// clock, so that later changes of the wall clock do not affect them.
std::int64_t ClockOffset() {
    static const std::int64_t offset = [] {
        AbsTime now = Now();
        now.seconds += kSecondsFrom1601To1904;
        const AbsTime scaled = now * AbsTime{0, kIntervalsPerSecond};
        // The whole part, truncated toward zero.
        const std::int64_t baseTime =
            scaled.seconds < 0 && scaled.fraction != 0 ? scaled.seconds + 1 : scaled.seconds;
        return baseTime - Monotonic100ns();
    }();
    return offset;
}

// 100-nanosecond intervals since 1601-01-01.
std::int64_t Now100ns() {
    return Monotonic100ns() + ClockOffset();
}

// Fills the buffer from the kernel's random source without blocking; false when it cannot.
bool FillRandom(std::uint8_t* buffer, std::size_t size) {
    const ssize_t count = RetryOnEintr([&] { return ::getrandom(buffer, size, GRND_NONBLOCK); });
    return count == static_cast<ssize_t>(size);
}

std::uint16_t InitialClockSequence() {
    std::uint8_t random[2];
    if (FillRandom(random, sizeof random)) {
        return static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x3FFF);
    }
    // Unsigned, so that the shift of a large rand() value cannot overflow.
    const auto first = static_cast<unsigned>(std::rand());
    const auto second = static_cast<unsigned>(std::rand());
    return static_cast<std::uint16_t>(((first * 256u) & 0x3FFFu) | (second & 0xFFu));
}

void RandomNode(std::uint8_t* node) {
    if (!FillRandom(node, 6)) {
        node[0] = static_cast<std::uint8_t>(std::rand() & 0xFF);
        for (int i = 1; i < 6; ++i) {
            node[i] = static_cast<std::uint8_t>(std::rand() & 0xFF);
        }
    }
    // Marks the node as not a hardware address.
    node[0] |= 0x80;
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Six pairs of hexadecimal digits separated by ":"; anything after the sixth pair is ignored.
bool ParseHardwareAddress(const WString& text, std::uint8_t* node) {
    for (std::uint32_t i = 0; i < 6; ++i) {
        const std::uint32_t at = i * 3;
        if (text.Size() < at + 2) {
            return false;
        }
        const int high = HexValue(*text.At(at));
        const int low = HexValue(*text.At(at + 1));
        if (high < 0 || low < 0 || (i < 5 && (text.Size() < at + 3 || *text.At(at + 2) != L':'))) {
            return false;
        }
        node[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

std::vector<WString> HostHardwareAddresses() {
    if (const HardwareAddressSource source = hardwareAddressSource.load()) {
        return source();
    }
    return HostInfo::GetInstance(true).GetMACAddresses();
}

void FillNode(std::uint8_t* node) {
    for (const WString& address : HostHardwareAddresses()) {
        if (address == kZeroHardwareAddress) {
            continue;
        }
        if (!ParseHardwareAddress(address, node)) {
            RandomNode(node);
        }
        return;
    }
    RandomNode(node);
}

// The identifiers are made from one thread in this system; the lock keeps concurrent callers
// from racing on the state all the same.
std::mutex generatorLock;
std::int64_t lastTime = 0;
std::uint16_t clockSequence = 0;

} // namespace

std::uint8_t* CreateUniqueId(std::uint8_t* bytes) {
    if (bytes == nullptr) {
        QX_THROW(InvalidArgument);
    }
    std::uint8_t id[16];
    {
        const std::lock_guard<std::mutex> guard(generatorLock);
        if (lastTime == 0) {
            clockSequence = InitialClockSequence();
            lastTime = Now100ns() - 1;
        }
        // Every identifier gets a time of its own: wait for the clock to move on.
        std::int64_t time = Now100ns();
        while (time == lastTime) {
            ::sched_yield();
            time = Now100ns();
        }
        if (time < lastTime) {
            clockSequence = static_cast<std::uint16_t>((clockSequence + 1) & 0x3FFF);
        }
        lastTime = time;

        const std::uint64_t timestamp = static_cast<std::uint64_t>(time) + kIntervalsFrom1582To1601;
        const auto timeLow = static_cast<std::uint32_t>(timestamp);
        const auto timeMid = static_cast<std::uint16_t>(timestamp >> 32);
        const auto timeHiAndVersion =
            static_cast<std::uint16_t>(((timestamp >> 48) & 0x0FFF) | 0x1000);
        for (int i = 0; i < 4; ++i) {
            id[i] = static_cast<std::uint8_t>(timeLow >> (8 * i));
        }
        id[4] = static_cast<std::uint8_t>(timeMid);
        id[5] = static_cast<std::uint8_t>(timeMid >> 8);
        id[6] = static_cast<std::uint8_t>(timeHiAndVersion);
        id[7] = static_cast<std::uint8_t>(timeHiAndVersion >> 8);
        id[8] = static_cast<std::uint8_t>(((clockSequence >> 8) & 0x3F) | 0x80);
        id[9] = static_cast<std::uint8_t>(clockSequence & 0xFF);
    }
    FillNode(id + 10);
    std::copy(id, id + 16, bytes);
    return bytes;
}

void UniqueIdToString(const std::uint8_t* bytes, WString& text) {
    if (bytes == nullptr) {
        QX_THROW(InvalidArgument);
    }
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    WString result;
    result.Append(1, L'{');
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            result.Append(1, L'-');
        }
        result.AppendHexByte(bytes[kOrder[i]]);
    }
    result.Append(1, L'}');
    text = std::move(result);
}

HardwareAddressSource SetHardwareAddressSource(HardwareAddressSource source) noexcept {
    return hardwareAddressSource.exchange(source);
}

} // namespace qx::dsc::osdep
