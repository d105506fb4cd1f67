#pragma once

namespace qx::dsc::osdep {

/// True when the running kernel marks itself real-time ("/sys/kernel/realtime" holds "1"). The
/// answer is computed once per process, then cached; never throws (an unreadable file means false).
bool IsRealTimeKernel();

/// How IsRealTimeKernel answers: from the file (None) or fixed to one answer, for tests.
enum class RealTimeOverride { None, RealTime, NotRealTime };

/// Makes IsRealTimeKernel answer `value` without reading the file; None returns to the cached file
/// answer. Meant for tests; never throws.
void SetRealTimeKernelOverride(RealTimeOverride value);

/// Makes IsRealTimeKernel forget its cached answer and read `path` (null: "/sys/kernel/realtime")
/// at its next question; `path` must outlive its use. Meant for tests; never throws.
void SetRealTimeFlagPathForTests(const char* path);

/// The uncached computation behind IsRealTimeKernel: true only when exactly one byte can be read
/// from `path` and it is '1'. A missing or unreadable file gives false; never throws.
bool ReadRealTimeFlag(const char* path);

} // namespace qx::dsc::osdep
