#include "qx/dsc/osdep/KillProcess.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <csignal>

namespace qx::dsc::osdep {

void KillProcess(std::int32_t pid) {
    // kill() reads 0 and negative numbers as process groups, -1 as every process we may signal.
    if (pid < 1) {
        QX_THROW(exception::InvalidArgument);
    }
    if (RetryOnEintr([&] { return ::kill(pid, SIGKILL); }) == -1 && errno != ESRCH) {
        QX_THROW(PosixError, "kill", NString());
    }
}

} // namespace qx::dsc::osdep
