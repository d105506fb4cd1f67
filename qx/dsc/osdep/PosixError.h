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
    /// Reads errno; records the failed call (a static text such as "mkdir"), the path it was given
    /// (bytes, may be empty) and the throw site; errno is read before `path` is copied, but a path
    /// computed in the throw expression must be computed before errno is lost. what() stays the
    /// strerror text. Throws std::bad_alloc.
    PosixError(const char* call, const NString& path, ::qx::dsc::exception::Where where);

    /// The failed call, or nullptr when none was recorded.
    const char* call() const noexcept;
    /// The path the failed call was given; empty when none was recorded.
    const NString& path() const noexcept;
    /// "mkdir /var/lib/x: Permission denied": the call and the path before the text; the text
    /// alone when no call was recorded. Throws std::bad_alloc.
    NString Described() const;

    /// 0 when errno was 0, 7 for ENOENT, otherwise 42.
    std::int32_t code() const noexcept override;

private:
    struct FromError {};
    PosixError(FromError, int error, const char* call, const NString& path,
               ::qx::dsc::exception::Where where);

    const char* call_ = nullptr;
    NString path_;
};

} // namespace qx::dsc::osdep
