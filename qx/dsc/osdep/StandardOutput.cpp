#include "qx/dsc/osdep/StandardOutput.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/PosixError.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <fcntl.h>
#include <unistd.h>

namespace qx::dsc::osdep {

StandardOutputToError::StandardOutputToError()
    : saved_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    if (!saved_.IsOpen()) {
        QX_THROW(PosixError, "fcntl", NString("standard output"));
    }
    if (RetryOnEintr([] { return ::dup2(STDERR_FILENO, STDOUT_FILENO); }) < 0) {
        QX_THROW(PosixError, "dup2", NString("standard error"));
    }
}

StandardOutputToError::~StandardOutputToError() {
    // Nothing better can be done when it fails: the document then goes where the rest went.
    (void)RetryOnEintr([this] { return ::dup2(saved_.Get(), STDOUT_FILENO); });
}

} // namespace qx::dsc::osdep
