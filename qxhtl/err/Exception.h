#pragma once

#include "qxhtl/err/Status.h"

#include <exception>

namespace qxerr {

/// Holds one status; what() is its error data text, or "" when it has none.
class ExceptionBase {
public:
    ExceptionBase() noexcept = default;
    /// Takes `status` by mergeMove: `status` keeps its code but loses its data.
    explicit ExceptionBase(Status& status) noexcept;
    ExceptionBase(const ExceptionBase& other) noexcept = default;
    /// Takes other's status by mergeMove.
    ExceptionBase(ExceptionBase&& other) noexcept;
    ExceptionBase& operator=(const ExceptionBase&) = delete;
    ExceptionBase& operator=(ExceptionBase&&) = delete;
    /// Frees the error data through the status's data manager.
    virtual ~ExceptionBase();
    virtual const char* what() const noexcept;

    const Status& status() const noexcept { return status_; }
    std::int32_t code() const noexcept { return status_.code(); }

private:
    Status status_;
};

/// The error library's thrown exception: a status (code and error data) that is also a
/// std::exception; what() is the error data text ("" when none).
class Exception : public virtual ExceptionBase, public virtual std::exception {
public:
    Exception() noexcept = default;
    /// Takes `status` by mergeMove: `status` keeps its code but loses its data.
    explicit Exception(Status& status) noexcept : ExceptionBase(status) {}
    Exception(const Exception& other) noexcept : ExceptionBase(other), std::exception(other) {}
    /// Takes other's status by mergeMove.
    Exception(Exception&& other) noexcept
        : ExceptionBase(static_cast<ExceptionBase&&>(other)), std::exception(other) {}
    ~Exception() override;
    const char* what() const noexcept final;
};

} // namespace qxerr
