#pragma once

#include <cstdint>
#include <exception>

namespace qx::dsc::exception {

/// Throw site of an exception: a module path from the project root and a line; empty when unknown.
struct Where {
    const char* file = nullptr;
    std::int32_t line = 0;
};

/// Root of the support library's exception family; what() is fixed per class, code() a status.
class Exception : public std::exception {
public:
    Exception() noexcept = default;
    explicit Exception(Where where) noexcept : line_(where.line), file_(where.file) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return "unspecified exception"; }
    /// The class's status code; negative for failures of the library's status space.
    virtual std::int32_t code() const noexcept { return -1; }
    /// Line of the throw site, 0 when none was given.
    std::int32_t Line() const noexcept { return line_; }
    /// Module file of the throw site, null when none was given.
    const char* File() const noexcept { return file_; }

private:
    std::int32_t line_ = 0;
    const char* file_ = nullptr;
};

// Fixed-text members of the family: a class name, its what() text and its code().
#define QX_DSC_FIXED_EXCEPTION(Name, Text, Code)                                                  \
    class Name : public Exception {                                                               \
    public:                                                                                       \
        Name() noexcept = default;                                                                \
        explicit Name(Where where) noexcept : Exception(where) {}                                 \
        const char* what() const noexcept override { return Text; }                               \
        std::int32_t code() const noexcept override {                                             \
            return static_cast<std::int32_t>(Code);                                               \
        }                                                                                         \
    };

QX_DSC_FIXED_EXCEPTION(OutOfRange, "Out of range", 0x8ABC7007u)
QX_DSC_FIXED_EXCEPTION(BufferOverflow, "Buffer overflowed", 0x8ABC7017u)
QX_DSC_FIXED_EXCEPTION(InvalidArgument, "Invalid argument(s)", 0x8ABC700Fu)
QX_DSC_FIXED_EXCEPTION(InvalidSequence, "Invalid UTF8 encoding sequence", 0x8ABC7030u)
QX_DSC_FIXED_EXCEPTION(InvalidLocale, "Invalid locale", 0x8ABC7024u)
QX_DSC_FIXED_EXCEPTION(InvalidOperation, "Invalid operation", 0x8ABC700Eu)
QX_DSC_FIXED_EXCEPTION(NonexistentException, "The object does not exist", 0x8ABC700Au)
QX_DSC_FIXED_EXCEPTION(Timeout, "Operation timed out", 0x8ABC7003u)
QX_DSC_FIXED_EXCEPTION(ObjectAlreadyExists, "Object already exists", 0x8ABC7009u)
QX_DSC_FIXED_EXCEPTION(FileReadFailed, "Read file operation failed", 0x8ABC7012u)
QX_DSC_FIXED_EXCEPTION(FileWriteFailed, "Write file operation failed", 0x8ABC7011u)
QX_DSC_FIXED_EXCEPTION(FileAlreadyExists, "File already exists", 0x8ABC701Bu)
QX_DSC_FIXED_EXCEPTION(UnableToConvert, "Unable to convert.", 0x8ABC7034u)

#undef QX_DSC_FIXED_EXCEPTION

} // namespace qx::dsc::exception

/// The location of the current line, as exceptions record it.
#define QX_HERE                                                                                    \
    ::qx::dsc::exception::Where { __FILE__, __LINE__ }

/// The one throwing form: QX_THROW(Type, args...) throws Type(args..., location of this line).
#define QX_THROW(Type, ...) throw Type(__VA_ARGS__ __VA_OPT__(, ) QX_HERE)

namespace qx::dsc::osdep {

/// A host name or address that could not be resolved; code() is the family's -1.
class NotResolvedException : public ::qx::dsc::exception::Exception {
public:
    NotResolvedException() noexcept = default;
    explicit NotResolvedException(::qx::dsc::exception::Where where) noexcept
        : Exception(where) {}
    const char* what() const noexcept override {
        return "Not able to resolve the network name or address";
    }
};

} // namespace qx::dsc::osdep
