/*
 * Implements the C-style allocator and its error context: a context starts zeroed, qxapal_setError
 * records a code and, for contexts large enough, a truncated location, and qxapal_allocate
 * consults and fills that context around a nothrow new.
 */
#include "qxapal/memory.h"

#include <cstring>
#include <new>

namespace {

constexpr std::int64_t kMemoryFull = -52000;

// A context this large or smaller carries only its size and code.
constexpr std::uint64_t kSizeWithoutLocation = 215;

} // namespace

AllocErrorContext qxapal_makeContext(std::uint64_t size) noexcept {
    AllocErrorContext context;
    std::memset(&context, 0, sizeof context);
    context.size = size;
    return context;
}

bool qxapal_setError(AllocErrorContext* context, std::int64_t code, const char* component,
                     const char* file, std::uint64_t line) noexcept {
    if (context == nullptr) {
        return false;
    }
    // An error is never replaced and a warning only by an error: context 0 takes 5 or -1, context
    // 5 takes -1 but not 7, context -1 takes nothing.
    const bool taken = (context->code == 0 && code != 0) || (context->code > 0 && code < 0);
    if (!taken) {
        return false;
    }
    context->code = code;
    if (context->size <= kSizeWithoutLocation) {
        return true;
    }
    std::memset(context->component, 0, sizeof context->component);
    if (component != nullptr) {
        std::strncpy(context->component, component, sizeof context->component - 1);
    }
    std::memset(context->file, 0, sizeof context->file);
    if (file != nullptr) {
        const std::size_t length = std::strlen(file);
        const std::size_t limit = sizeof context->file - 1;
        if (length <= limit) {
            std::memcpy(context->file, file, length);
        } else {
            // Keep both ends of a long path: its first and last 49 bytes around "..".
            constexpr std::size_t kEnd = 49;
            // A 150-byte path becomes bytes 0 to 48, "..", and bytes 101 to 149, 100 bytes in all,
            // the last field byte staying NUL from the memset.
            std::memcpy(context->file, file, kEnd);
            std::memcpy(context->file + kEnd, "..", 2);
            std::memcpy(context->file + kEnd + 2, file + length - kEnd, kEnd);
        }
    }
    context->line = line;
    context->next = 0;
    return true;
}

char* qxapal_allocate(std::size_t size, AllocErrorContext* context) noexcept {
    if (context != nullptr && context->code < 0) {
        return nullptr;
    }
    char* block = new (std::nothrow) char[size];
    // With a null context the failure goes unrecorded, since qxapal_setError returns false for
    // null.
    if (block == nullptr) {
        (void)qxapal_setError(context, kMemoryFull, "resetqxconfig", __FILE__, __LINE__);
    }
    return block;
}
