#include "app/Restore.h"

#include "app/ExitStatus.h"

// Placeholder until the command is written.
std::int32_t RestoreArchive(const std::string&, RestoreMode) {
    return kExitInternalError;
}
