#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/UniqueDescriptor.h"

namespace qx::dsc::osdep {

/// One run at a time: an advisory lock on the tool's data directory, held until the object ends.
/// Only a directory that exists can be locked, so that nothing is created before the operator
/// says yes.
class RunLock {
public:
    enum class Outcome { Held, Busy, Unavailable };
    /// Whether a missing directory is created (0755) to be locked.
    enum class Creation { MissingIsFine, CreateMissing };

    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    /// Locks `directory` without waiting: Held (also when this object holds it already), Busy
    /// when another run holds it, Unavailable when it is missing or cannot be opened. Never
    /// throws but std::bad_alloc.
    Outcome TryLock(const WString& directory, Creation creation);

private:
    UniqueDescriptor descriptor_;
};

} // namespace qx::dsc::osdep
