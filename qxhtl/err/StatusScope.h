#pragma once

#include "qxhtl/err/Exception.h"
#include "qxhtl/err/Status.h"

namespace qxerr {

/// A local status for the boundary to exception-using code: when it ends holding an error and
/// no exception is propagating, it throws a qxerr::Exception that takes its error data (the
/// status keeps its code). Warnings never throw; an error during stack unwinding is dropped.
class StatusScope : public Status {
public:
    StatusScope() noexcept = default;
    StatusScope(const StatusScope&) = delete;
    StatusScope& operator=(const StatusScope&) = delete;
    /// Throws qxerr::Exception as described above.
    ~StatusScope() noexcept(false);
};

} // namespace qxerr
