/*
 * Closes a replaced descriptor without retrying and restores errno, so an error the caller is
 * about to report survives the close.
 */
#include "qx/dsc/osdep/UniqueDescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace qx::dsc::osdep {

void UniqueDescriptor::Reset(int descriptor) noexcept {
    const int old = std::exchange(descriptor_, descriptor);
    if (old >= 0) {
        const int saved = errno;
        (void)::close(old);
        errno = saved;
    }
}

} // namespace qx::dsc::osdep
