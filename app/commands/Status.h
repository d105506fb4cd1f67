#pragma once

#include "app/CommandLine.h"

#include <cstdint>

/// "--status": whether a reset is pending (unit enabled, script present), since when, what it
/// will remove and before which services; the last runs from the history log and the archives.
/// As prose or as one JSON document. kExitSuccess when a reset is pending, kExitNothingPending
/// when none.
[[nodiscard]] std::int32_t ShowStatus(OutputFormat format);
