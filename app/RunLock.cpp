/*
 * Takes an exclusive, non-blocking flock on a directory so that one run works at a time, and holds
 * it through an open descriptor until the RunLock is destroyed. TryLock can first create the
 * directory, and returns Held at once when this object already holds the lock. A lock held
 * elsewhere gives Busy; every other error or exception gives Unavailable.
 */
#include "app/RunLock.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace osdep = qx::dsc::osdep;

RunLock::~RunLock() {
    if (descriptor_ != -1) {
        (void)::close(descriptor_);
    }
}

RunLock::Outcome RunLock::TryLock(const qx::dsc::WString& directory, Creation creation) {
    if (descriptor_ != -1) {
        return Outcome::Held;
    }
    try {
        if (creation == Creation::CreateMissing) {
            qx::dsc::WString path = directory;
            osdep::EnsureTrailingSlash(path);
            osdep::CreateDirectories(path, 0755);
        }
        const qx::dsc::NString native = osdep::ToNativeName(directory);
        // Close-on-exec: a child (zip, systemctl) must not keep the lock after the run.
        const int descriptor = osdep::RetryOnEintr(
            [&] { return ::open(native.Data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, so the lock is
        // never taken on a link's target.
        if (descriptor == -1) {
            return Outcome::Unavailable;
        }
        if (osdep::RetryOnEintr([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) == -1) {
            // errno is read before close, because close may change it.
            const bool busy = errno == EWOULDBLOCK;
            (void)::close(descriptor);
            return busy ? Outcome::Busy : Outcome::Unavailable;
        }
        descriptor_ = descriptor;
        return Outcome::Held;
    } catch (const qx::dsc::exception::Exception&) {
        return Outcome::Unavailable;
    }
}
