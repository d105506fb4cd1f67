#pragma once

#include "qx/dsc/Exception.h"
#include "qx/dsc/StringBase.h"

namespace qx::dsc::exception {

/// Access to a file system object was refused; what() is the message the thrower built
/// (the path operations write "Access denied: " and the path). Copies own their message.
class AccessDenied : public Exception {
public:
    /// Keeps message; no throw site. Throws std::bad_alloc.
    explicit AccessDenied(NString message);
    /// Keeps message and the throw site. Throws std::bad_alloc.
    AccessDenied(NString message, Where where);

    /// The message, valid while this exception lives.
    const char* what() const noexcept override;
    /// 0x8ABC7019.
    std::int32_t code() const noexcept override;

private:
    NString message_;
};

} // namespace qx::dsc::exception
