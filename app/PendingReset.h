#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The operator commands around a pending reset and the kept archives.

/// "--status": whether a reset is pending (unit enabled, script present), since when, what it
/// will remove and before which services; the last runs from the history log and the archives.
/// kExitSuccess when a reset is pending, kExitNothingPending when none.
std::int32_t ShowStatus();

/// "--cancel": asks first (unless "--no-prompt"; end of input is no), disables and removes the
/// unit, removes this program's script and an older version's (when root's own file), logs the
/// cancellation, and starts again the services the pending run had stopped: after asking, or with
/// "--no-prompt" those not running now. kExitNothingPending when neither unit nor script is there,
/// kExitDeclined when declined, kExitBusy when another run holds the lock, kExitStepFailed when a
/// step or a start failed, 128 + N when signal N ended it (the cancellation is then complete or
/// not begun).
std::int32_t CancelPendingReset();

/// "--list": the archives, newest first, with time, size and item count. kExitStepFailed when
/// the backup root cannot be read.
std::int32_t ListArchives();

/// The services stopped by the run whose boot-time script is installed (pending or left
/// incomplete), as its archive's manifest records them, in order, each once; empty when none is
/// installed, or its script or manifest cannot be read. Asks systemctl nothing. Never throws.
std::vector<std::string> StoppedServicesOfPendingReset() noexcept;
