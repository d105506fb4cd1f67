/*
 * Runs systemctl as a child process and waits for it within a time limit taken from the
 * environment. SystemctlTimeLimit accepts RESETQXCONFIG_SYSTEMCTL_TIMEOUT only as plain decimal
 * seconds from 1 to 86400: "60" gives 60000 ms, while "60s", "0" or "90000" fall back to 300000
 * ms.
 */
#include "app/Systemctl.h"

#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/WaitForExit.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

constexpr std::int32_t kDefaultSeconds = 300;
constexpr std::int32_t kMaximumSeconds = 24 * 3600;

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
    // A wait that fails gives -1; otherwise the result is the child's own exit code.
    return osdep::WaitForExit(systemctl, SystemctlTimeLimit()) ? systemctl.GetExitCode() : -1;
}
