/*
 * Turns errno values into text and carries them in exceptions: OSException holds a message and an
 * errno, and PosixError adds the failed call and path and takes its message from ErrorText. Each
 * public PosixError constructor reads errno as an argument of its delegation, before any string is
 * built, and hands it to one private constructor.
 */
#include "qx/dsc/osdep/PosixError.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace qx::dsc::osdep {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); take either.
[[maybe_unused]] const char* PickText(char* result, const char*) {
    return result;
}

[[maybe_unused]] const char* PickText(int result, const char* buffer) {
    // A nonzero XSI result means the buffer was not filled, so a fixed text takes its place.
    return result == 0 ? buffer : "Unknown error";
}

} // namespace

NString ErrorText(int error) {
    // strerror_r rather than strerror: the shared buffer of strerror is not thread-safe.
    char buffer[256] = {};
    return NString(PickText(strerror_r(error, buffer, sizeof buffer), buffer));
}

// The base Exception is default-built here, so no throw site is recorded.
OSException::OSException(NString message, std::int32_t error)
    : message_(std::move(message)), error_(error) {}

OSException::OSException(NString message, std::int32_t error, ::qx::dsc::exception::Where where)
    : Exception(where), message_(std::move(message)), error_(error) {}

const char* OSException::what() const noexcept {
    return message_.Data();
}

std::int32_t OSException::code() const noexcept {
    return 42;
}

std::int32_t OSException::osError() const noexcept {
    return error_;
}

// errno is read as the argument of the delegated constructor, before any allocation.
PosixError::PosixError() : PosixError(FromError{}, errno, nullptr, NString(), {}) {}

PosixError::PosixError(::qx::dsc::exception::Where where)
    : PosixError(FromError{}, errno, nullptr, NString(), where) {}

PosixError::PosixError(const char* call, const NString& path, ::qx::dsc::exception::Where where)
    : PosixError(FromError{}, errno, call, path, where) {}

PosixError::PosixError(FromError, int error, const char* call, const NString& path,
                       ::qx::dsc::exception::Where where)
    : OSException(ErrorText(error), error, where), call_(call), path_(path) {}

const char* PosixError::call() const noexcept {
    return call_;
}

const NString& PosixError::path() const noexcept {
    return path_;
}

NString PosixError::Described() const {
    if (call_ == nullptr) {
        return NString(what());
    }
    // With call "open", an empty path and ENOENT this builds "open: No such file or directory";
    // the space and path are added only when a path was recorded.
    NString text(call_);
    if (!path_.IsEmpty()) {
        text.Append(" ");
        text.Append(path_);
    }
    text.Append(": ");
    text.Append(what());
    return text;
}

std::int32_t PosixError::code() const noexcept {
    const std::int32_t error = osError();
    if (error == 0) {
        return 0;
    }
    return error == ENOENT ? 7 : OSException::code();
}

} // namespace qx::dsc::osdep
