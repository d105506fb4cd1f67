#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <initializer_list>

/// Runs "systemctl" with `arguments` in a fresh runner and returns its exit code: 1 when it could
/// not be started, -1 when it could not be waited for or outran the time limit (it is then
/// killed). Throws what starting a runner throws.
[[nodiscard]] std::int32_t RunSystemctl(std::initializer_list<qx::dsc::WString> arguments);

/// How long one systemctl call may take, in milliseconds: RESETQXCONFIG_SYSTEMCTL_TIMEOUT
/// seconds when that holds a positive whole number, else 300 seconds (a stop may legitimately take
/// minutes).
std::int32_t SystemctlTimeLimit();
