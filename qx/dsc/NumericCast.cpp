/*
 * Defines the out-of-line OutOfRange throw that NumericCast uses on failed conversions.
 */
#include "qx/dsc/NumericCast.h"

#include "qx/dsc/Exception.h"

namespace qx::dsc::detail {

void ThrowNumericCastOutOfRange() {
    QX_THROW(exception::OutOfRange);
}

} // namespace qx::dsc::detail
