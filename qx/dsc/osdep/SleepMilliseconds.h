#pragma once

#include <cstdint>

namespace qx::dsc::osdep {

/// Sleeps `milliseconds` on the monotonic clock; a signal does not shorten the sleep, any other
/// failure ends it early without report. Never throws; 0 returns at once.
void SleepMilliseconds(std::uint32_t milliseconds);

} // namespace qx::dsc::osdep
