#pragma once

#include <cstdint>

/// "--dry-run": goes through a reset without changing anything and prints what it would do.
/// kExitSuccess when a real run would succeed as far as can be seen, kExitStepFailed otherwise.
[[nodiscard]] std::int32_t ShowDryRun();
