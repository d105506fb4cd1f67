/*
 * Takes a non-blocking exclusive flock on a directory descriptor and keeps that descriptor as the
 * lock: the lock lasts while descriptor_ is open and ends when it closes.
 */
#include "qx/dsc/osdep/RunLock.h"

#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace qx::dsc::osdep {

RunLock::~RunLock() = default;

RunLock::Outcome RunLock::TryLock(const WString& directory, Creation creation) {
    // A holding object answers Held without touching the directory again.
    if (descriptor_.IsOpen()) {
        return Outcome::Held;
    }
    try {
        if (creation == Creation::CreateMissing) {
            WString path = directory;
            EnsureTrailingSlash(path);
            CreateDirectories(path, 0755);
        }
        const NString native = ToNativeName(directory);
        // Close-on-exec: a child (zip, systemctl) must not keep the lock after the run.
        UniqueDescriptor descriptor(RetryOnEintr([&] {
            return ::open(native.Data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (!descriptor.IsOpen()) {
            return Outcome::Unavailable;
        }
        if (RetryOnEintr([&] { return ::flock(descriptor.Get(), LOCK_EX | LOCK_NB); }) == -1) {
            // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK instead of a wait.
            return errno == EWOULDBLOCK ? Outcome::Busy : Outcome::Unavailable;
        }
        // Only a locked descriptor is kept; on every earlier return the local one closes, leaving
        // the object unlocked.
        descriptor_ = std::move(descriptor);
        return Outcome::Held;
    } catch (const qx::dsc::exception::Exception&) {
        return Outcome::Unavailable;
    }
}

} // namespace qx::dsc::osdep
