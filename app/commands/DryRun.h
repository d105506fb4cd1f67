#pragma once

#include "app/CommandLine.h"

#include <cstdint>

/// "--dry-run": goes through a reset without changing anything and shows what it would do, as
/// prose or as one JSON document. kExitSuccess when a real run would succeed as far as can be
/// seen, kExitStepFailed otherwise.
[[nodiscard]] std::int32_t ShowDryRun(OutputFormat format);
