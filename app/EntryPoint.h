#pragma once

#include <cstdint>

/// The utility's whole run: banner, options, superuser check, confirmation and the reset.
/// Returns the exit status: 0, 1 (not the superuser), 5 (backup failed), 70 (an unexpected
/// failure escaped the engine) or 125 (declined).
[[nodiscard]] std::int32_t RunResetUtility(int argc, char** argv);
