/*
 * Members of the exception types: each constructor folds a status into the empty member status by
 * mergeMove, which takes nothing from a code-0 status, and what() returns that status's error data
 * or "".
 */
#include "qxhtl/err/Exception.h"

namespace qxerr {

ExceptionBase::ExceptionBase(Status& status) noexcept {
    (void)status_.mergeMove(status);
}

ExceptionBase::ExceptionBase(ExceptionBase&& other) noexcept {
    (void)status_.mergeMove(other.status_);
}

ExceptionBase::~ExceptionBase() = default;

const char* ExceptionBase::what() const noexcept {
    const char* text = status_.errorData();
    return text != nullptr ? text : "";
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    return ExceptionBase::what();
}

} // namespace qxerr
