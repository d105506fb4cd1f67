/*
 * Throws an Exception from the scope's destructor when it ends holding an error and no exception
 * is already unwinding.
 */
#include "qxhtl/err/StatusScope.h"

#include <exception>
#include <utility>

namespace qxerr {

StatusScope::~StatusScope() noexcept(false) {
    if (!isError() || std::uncaught_exceptions() > 0) {
        return;
    }
    Exception temporary(*this);
    throw Exception(std::move(temporary));
}

} // namespace qxerr
