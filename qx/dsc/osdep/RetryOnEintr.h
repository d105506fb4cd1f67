#pragma once

#include <cerrno>
#include <utility>

namespace qx::dsc::osdep {

/// Calls `call` until it fails with anything but EINTR; returns its last result, errno intact.
/// `failed` tells a failing result (default: -1, as most system calls report).
template <typename Call> auto RetryOnEintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) {
            return result;
        }
    }
}

/// As above for calls that report failure in another way (for example a null pointer).
template <typename Call, typename Failed> auto RetryOnEintr(Call&& call, Failed&& failed) {
    for (;;) {
        auto result = call();
        if (!(failed(result) && errno == EINTR)) {
            return result;
        }
    }
}

} // namespace qx::dsc::osdep
