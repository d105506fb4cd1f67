#include "qx/dsc/osdep/WaitForExit.h"

#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::dsc::osdep {

bool WaitForExit(ExternalApplication& child, std::int32_t limitMilliseconds) {
    const UniqueDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, child.GetPid(), 0)));
    if (!process.IsOpen()) {
        // No process descriptors: the runner's own polling decides.
        return child.Wait(limitMilliseconds, true, true);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
    // Each retry after a caught signal waits only for what is left of the limit.
    const int ready = RetryOnEintr([&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{process.Get(), POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    });
    return child.Wait(ready > 0 ? -1 : 0, true, true);
}

} // namespace qx::dsc::osdep
