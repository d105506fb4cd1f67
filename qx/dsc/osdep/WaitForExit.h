#pragma once

#include <cstdint>

namespace qx::dsc::osdep {

class ExternalApplication;

/// Waits until the started `child` ends or `limitMilliseconds` pass (a caught signal does not cut
/// the wait short), without the runner's polling delay where the kernel offers process
/// descriptors: true when it ended (its exit code is then known), false when it could not be
/// waited for or outran the limit (it is then killed). Never throws but std::bad_alloc.
bool WaitForExit(ExternalApplication& child, std::int32_t limitMilliseconds);

} // namespace qx::dsc::osdep
