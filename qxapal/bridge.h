#pragma once

#include "qxapal/memory.h"
#include "qxhtl/err/Status.h"

#include <cstddef>

namespace qxapal {

/// Copies a status's code and location ("component", "file", "line" of its error data) into
/// `context` by qxapal_setError; does nothing for a status with code 0.
void statusToContext(const qxerr::Status& status, AllocErrorContext& context) noexcept;

/// Sets the context's code in `status`; when taken, appends the context's "file", "line" and
/// "component" to the error data, leaving out what does not fit.
void contextToStatus(const AllocErrorContext& context, qxerr::Status& status) noexcept;

/// qxapal_allocate bridged to a status: null without allocating when `status` holds an error;
/// on failure `status` holds -52000 with the allocation's location. Free with delete[].
char* allocate(std::size_t size, qxerr::Status& status) noexcept;

} // namespace qxapal
