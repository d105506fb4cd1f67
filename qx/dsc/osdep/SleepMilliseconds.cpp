#include "qx/dsc/osdep/SleepMilliseconds.h"

#include "qx/dsc/osdep/RetryOnEintr.h"

#include <cerrno>
#include <time.h>

namespace qx::dsc::osdep {

void SleepMilliseconds(std::uint32_t milliseconds) {
    if (milliseconds == 0) {
        return;
    }
    timespec request{};
    request.tv_sec = static_cast<time_t>(milliseconds / 1000);
    request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // clock_nanosleep reports its error as its result and leaves errno alone; the lambda turns
    // that into the -1/errno form so that an interrupted sleep goes on with the time it reported
    // as remaining. The caller's errno is kept.
    const int savedErrno = errno;
    RetryOnEintr([&] {
        timespec remaining{};
        const int result = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining);
        if (result == 0) {
            return 0;
        }
        if (result == EINTR) {
            request = remaining;
        }
        errno = result;
        return -1;
    });
    errno = savedErrno;
}

} // namespace qx::dsc::osdep
