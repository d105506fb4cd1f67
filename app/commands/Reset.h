#pragma once

#include <cstdint>

/// The reset without a command: refuses while another run holds the lock, notes a reset pending
/// from an earlier run, asks first (unless "--no-prompt"), then runs the engine's steps. The
/// engine's status, kExitDeclined when declined, kExitBusy when another run holds the lock, 128 + N
/// when signal N came before the answer.
[[nodiscard]] std::int32_t RunReset();
