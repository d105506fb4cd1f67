/*
 * Implements AccessDenied, an Exception that owns its message: what() returns the stored NString's
 * characters and code() returns a fixed status value.
 */
#include "qx/dsc/AccessDenied.h"

#include <utility>

namespace qx::dsc::exception {

AccessDenied::AccessDenied(NString message) : message_(std::move(message)) {}

AccessDenied::AccessDenied(NString message, Where where)
    : Exception(where), message_(std::move(message)) {}

const char* AccessDenied::what() const noexcept {
    return message_.Data();
}

std::int32_t AccessDenied::code() const noexcept {
    return static_cast<std::int32_t>(0x8ABC7019u);
}

} // namespace qx::dsc::exception
