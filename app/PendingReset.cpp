#include "app/PendingReset.h"

#include "app/ExitStatus.h"

// Placeholder until the commands are written.
std::int32_t ShowStatus() {
    return kExitInternalError;
}
std::int32_t CancelPendingReset() {
    return kExitInternalError;
}
std::int32_t ListArchives() {
    return kExitInternalError;
}
