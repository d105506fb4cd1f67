#pragma once

#include <cstdint>

/// "--cancel": asks first (unless "--no-prompt"; end of input is no), disables and removes the
/// unit, removes this program's script and an older version's (when root's own file), logs the
/// cancellation, and starts again the services the pending run had stopped: after asking, or with
/// "--no-prompt" those not running now. kExitNothingPending when neither unit nor script is there,
/// kExitDeclined when declined, kExitBusy when another run holds the lock, kExitStepFailed when a
/// step or a start failed, 128 + N when signal N ended it (the cancellation is then complete or
/// not begun).
[[nodiscard]] std::int32_t CancelPendingReset();
