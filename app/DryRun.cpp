#include "app/DryRun.h"

#include "app/ExitStatus.h"

// Placeholder until the command is written.
std::int32_t ShowDryRun() {
    return kExitInternalError;
}
