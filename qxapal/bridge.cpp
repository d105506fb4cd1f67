/*
 * Carries an error between a qxerr::Status, whose error data holds named members, and the
 * fixed-size AllocErrorContext of the C allocator. allocate copies the status into a fresh context
 * so that qxapal_allocate sees an error already held and refuses, then copies the context's code
 * and location back into the status. copyMember fills the context's bounded character fields from
 * the status's members, trimming the raw text before unescaping it.
 */
#include "qxapal/bridge.h"

#include "qxhtl/err/errdata.h"

#include <cstring>
#include <new>

namespace qxapal {

namespace {

// Decodes a string member's raw text, after `cut` has chosen the part of it to keep.
template <typename Cut>
void copyMember(const char* text, const char* key, char* out, std::size_t outSize, Cut cut) {
    // The output starts empty so that a missing member, or raw text too long for it, leaves an
    // empty field rather than stale bytes.
    out[0] = '\0';
    std::size_t rawLength = 0;
    const char* raw = errdata_getString(errdata_findMember(text, key), nullptr, &rawLength);
    if (raw == nullptr) {
        return;
    }
    cut(raw, rawLength);
    if (rawLength + 1 > outSize) { // cannot happen after the cuts below
        return;
    }
    // A cut may split an escape; what was decoded before it is kept.
    (void)errdata_unescape(raw, rawLength, out);
}

} // namespace

void statusToContext(const qxerr::Status& status, AllocErrorContext& context) noexcept {
    if (status.code() == 0) {
        return;
    }
    // Sized as the context's fields: 9 bytes plus NUL, and 100 bytes plus NUL.
    char component[10];
    char file[101];
    std::uint64_t line = 0;
    const char* text = status.errorData();
    if (text != nullptr) {
        copyMember(text, "component", component, sizeof component,
                   [](const char*&, std::size_t& length) {
                       if (length > 9) {
                           length = 9;
                       }
                   });
        copyMember(text, "file", file, sizeof file, [](const char*& raw, std::size_t& length) {
            if (length > 100) {
                // A long file keeps its last 100 raw bytes, the end of the path: a 130-byte value
                // starts at byte 30. Leading backslashes are then dropped, since the cut may have
                // landed inside an escape.
                raw += length - 100;
                length = 100;
                while (length > 0 && *raw == '\\') {
                    ++raw;
                    --length;
                }
            }
        });
        const std::int64_t value = errdata_getInt(errdata_findMember(text, "line"), 0);
        line = static_cast<std::uint64_t>(value);
    } else {
        component[0] = '\0';
        file[0] = '\0';
    }
    (void)qxapal_setError(&context, status.code(), component, file, line);
}

void contextToStatus(const AllocErrorContext& context, qxerr::Status& status) noexcept {
    if (context.code == 0) {
        return;
    }
    const auto code = static_cast<std::int32_t>(context.code);
    // A context of 215 bytes or fewer has no location fields, and a code the status refuses brings
    // no location either.
    if (!status.setCode(code) || context.size <= 215) {
        return;
    }
    // Both fields are NUL-terminated by qxapal_setError, but a context may come from C code.
    char file[sizeof context.file];
    std::memcpy(file, context.file, sizeof file);
    file[sizeof file - 1] = '\0';
    char component[sizeof context.component];
    std::memcpy(component, context.component, sizeof component);
    component[sizeof component - 1] = '\0';

    if (file[0] != '\0') {
        if (char* at = status.appendPoint(256)) {
            (void)errdata_addString(at, "file", file);
        }
        if (char* at = status.appendPoint(256)) {
            (void)errdata_addUInt(at, "line", context.line);
        }
    }
    if (component[0] != '\0') {
        if (char* at = status.appendPoint(256)) {
            (void)errdata_addString(at, "component", component);
        }
    }
}

char* allocate(std::size_t size, qxerr::Status& status) noexcept {
    AllocErrorContext context = qxapal_makeContext();
    statusToContext(status, context);
    char* block = qxapal_allocate(size, &context);
    contextToStatus(context, status);
    return block;
}

} // namespace qxapal
