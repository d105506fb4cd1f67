#pragma once

#include <cstddef>
#include <cstdint>

/// A C-compatible error context for non-throwing allocations. `size` versions the structure:
/// only a context declared larger than 215 bytes carries the location fields.
struct AllocErrorContext {
    std::uint64_t size; // declared size in bytes, set by the creator
    std::int64_t code;  // 0 success, negative error, positive warning
    char component[10];
    char file[101];
    std::uint64_t line;
    std::uint64_t next; // zeroed whenever the location is written
    unsigned char reserved[72];
};
static_assert(sizeof(AllocErrorContext) == 216, "the context is 216 bytes");

/// Declared size of the contexts this program creates.
inline constexpr std::uint64_t kAllocErrorContextSize = 216;

/// A context of declared size `size`, zeroed apart from its size.
AllocErrorContext qxapal_makeContext(std::uint64_t size = kAllocErrorContextSize) noexcept;

/// Takes `code` with the status precedence (0 takes any non-zero code, a warning takes an
/// error); when taken and the context is larger than 215 bytes, also stores the component (first
/// 9 bytes), the file (middle elided to ".." beyond 100 bytes) and the line. Returns whether
/// the code was taken.
bool qxapal_setError(AllocErrorContext* context, std::int64_t code, const char* component,
                     const char* file, std::uint64_t line) noexcept;

/// A new byte array of `size` bytes (free it with delete[]), or null: without allocating when
/// the context already holds an error, and with -52000 set in the context when allocation fails.
char* qxapal_allocate(std::size_t size, AllocErrorContext* context) noexcept;
