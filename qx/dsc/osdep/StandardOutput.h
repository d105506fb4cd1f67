#pragma once

#include "qx/dsc/osdep/UniqueDescriptor.h"

namespace qx::dsc::osdep {

/// While it lives, descriptor 1 is a copy of descriptor 2: whatever is written on standard output
/// by the process or the children it starts goes to standard error, so that it cannot mix with a
/// document written afterwards. The destructor puts standard output back. Flush buffered output
/// (std::cout) before and inside. Throws PosixError when the descriptors cannot be copied.
class StandardOutputToError {
public:
    StandardOutputToError();
    ~StandardOutputToError();
    StandardOutputToError(const StandardOutputToError&) = delete;
    StandardOutputToError& operator=(const StandardOutputToError&) = delete;

private:
    // Standard output as it was, closed on exec so that no child holds it.
    UniqueDescriptor saved_;
};

} // namespace qx::dsc::osdep
