#pragma once

#include <cstdint>

// The operator commands around a pending reset and the kept archives.

/// "--status": whether a reset is pending (unit enabled, script present), since when, what it
/// will remove and before which services; the last runs from the history log and the archives.
/// kExitSuccess when a reset is pending, kExitNothingPending when none.
std::int32_t ShowStatus();

/// "--cancel": asks first (unless "--no-prompt"; end of input is no), disables and removes the
/// unit, removes the script, logs the cancellation, and offers to start again the services the
/// pending run had stopped. kExitNothingPending when neither unit nor script is there,
/// kExitDeclined when declined, kExitBusy when another run holds the lock, kExitStepFailed when a
/// step or a start failed.
std::int32_t CancelPendingReset();

/// "--list": the archives, newest first, with time, size and item count. kExitStepFailed when
/// the backup root cannot be read.
std::int32_t ListArchives();
