#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <vector>

namespace qx::dsc::osdep {

/// Fills the 16 bytes at `bytes` with a new time-based identifier (version 1, variant 10xx):
/// time_low, time_mid and time_hi_and_version little-endian, then the clock sequence and the
/// node. The node is the first non-zero hardware address of the host, or random bytes with the
/// top bit of the first set. Returns `bytes`. Throws InvalidArgument for null bytes; failures of
/// the host information propagate.
std::uint8_t* CreateUniqueId(std::uint8_t* bytes);

/// Replaces `text` with the braced form of the 16 bytes, upper-case hexadecimal,
/// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the first three groups read as big-endian numbers.
/// Throws InvalidArgument for null bytes, std::bad_alloc (text then unchanged).
void UniqueIdToString(const std::uint8_t* bytes, WString& text);

/// Where CreateUniqueId takes the host's hardware addresses from ("aa:bb:cc:dd:ee:ff" texts).
using HardwareAddressSource = std::vector<WString> (*)();

/// Replaces the source of hardware addresses; null restores the host information's
/// GetMACAddresses. Returns the previous source (null for the default). Meant for tests; never
/// throws.
HardwareAddressSource SetHardwareAddressSource(HardwareAddressSource source) noexcept;

} // namespace qx::dsc::osdep
