#include "app/Systemctl.h"

#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

constexpr std::int32_t kDefaultSeconds = 300;
constexpr std::int32_t kMaximumSeconds = 24 * 3600;

// Waits until the child ends or `limit` passes, without the runner's polling delay: true when it
// ended. Where the kernel has no process descriptors, the runner's own polling decides.
bool AwaitEnd(osdep::ExternalApplication& child, std::int32_t limit) {
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, child.GetPid(), 0));
    if (descriptor == -1) {
        return child.Wait(limit, true, true);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    int ready = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{descriptor, POLLIN, 0};
        ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        // A caught signal (an interruption) ends the poll; the call still gets its full time.
        if (!(ready == -1 && errno == EINTR)) {
            break;
        }
    }
    ::close(descriptor);
    return child.Wait(ready > 0 ? -1 : 0, true, true);
}

} // namespace

std::int32_t SystemctlTimeLimit() {
    if (const char* value = std::getenv("RESETQXCONFIG_SYSTEMCTL_TIMEOUT"); value != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long seconds = std::strtol(value, &end, 10);
        if (errno == 0 && end != value && *end == '\0' && seconds > 0 &&
            seconds <= kMaximumSeconds) {
            return static_cast<std::int32_t>(seconds) * 1000;
        }
    }
    return kDefaultSeconds * 1000;
}

std::int32_t RunSystemctl(std::initializer_list<WString> arguments) {
    std::vector<WString> list{WString(L"systemctl")};
    list.insert(list.end(), arguments.begin(), arguments.end());
    osdep::CommandLineApplication systemctl(WString(), osdep::ExternalApplication::Vfork);
    systemctl.Start(WString(), list, false);
    return AwaitEnd(systemctl, SystemctlTimeLimit()) ? systemctl.GetExitCode() : -1;
}
