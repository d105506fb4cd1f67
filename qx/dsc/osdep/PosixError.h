#pragma once

#include "qx/dsc/Exception.h"
#include "qx/dsc/StringBase.h"

#include <cstdint>

namespace qx::dsc::osdep {

/// The system's text for the errno value `error` ("No such file or directory"), thread-safe.
/// Throws std::bad_alloc.
NString ErrorText(int error);

/// An operating-system failure: a message and the errno value behind it. Copies own their
/// message.
class OSException : public ::qx::dsc::exception::Exception {
public:
    /// Keeps message and error; no throw site. Throws std::bad_alloc.
    OSException(NString message, std::int32_t error);
    /// Keeps message, error and the throw site. Throws std::bad_alloc.
    OSException(NString message, std::int32_t error, ::qx::dsc::exception::Where where);

    /// The message, valid while this exception lives.
    const char* what() const noexcept override;
    /// 42 for every operating-system failure.
    std::int32_t code() const noexcept override;
    /// The errno value given at construction.
    virtual std::int32_t osError() const noexcept;

private:
    NString message_;
    std::int32_t error_;
};

/// The failure of the system call just made: errno, read once at construction before anything
/// can change it, with its strerror text. Construct it right after the failing call.
class PosixError : public OSException {
public:
    /// Reads errno; no throw site. Throws std::bad_alloc.
    PosixError();
    /// Reads errno; records the throw site. Throws std::bad_alloc.
    explicit PosixError(::qx::dsc::exception::Where where);

    /// 0 when errno was 0, 7 for ENOENT, otherwise 42.
    std::int32_t code() const noexcept override;

private:
    struct FromError {};
    PosixError(FromError, int error, ::qx::dsc::exception::Where where);
};

} // namespace qx::dsc::osdep
