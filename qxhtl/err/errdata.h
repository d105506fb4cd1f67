#pragma once

// In-place JSON error data: a compact JSON object kept in a fixed buffer laid out as
// text, NUL, zero bytes (the free room), and the end marker 'J' in the last byte.
// Writers insert at the closing brace of the object being filled and never reallocate on
// their own; readers parse without allocating.

#include <cstddef>
#include <cstdint>

/// Grow callback of the growing writers: returns `position` translated into the grown buffer,
/// or null when the buffer could not grow.
using ErrdataGrowFn = char* (*)(void* context, char* position);

/// Copies `text` (or keeps the buffer's present text when null) into `buffer` and lays out the
/// rest; returns the position of the text's last byte, null when length + 1 is not below `size`.
char* errdata_init(char* buffer, std::size_t size, const char* text);

/// Inserts "key":"value" at the closing brace `position`; returns that brace's new position,
/// null (buffer unchanged) when the free room is short.
char* errdata_addString(char* position, const char* key, const char* value);
/// As above, calling `grow` and retrying while the room is short; null when growth fails.
char* errdata_addString(char* position, const char* key, const char* value, ErrdataGrowFn grow,
                        void* context);

/// Inserts "key":value with a signed decimal value; null when the free room is short.
char* errdata_addInt(char* position, const char* key, std::int64_t value);
/// As above with a grow callback; null when growth fails.
char* errdata_addInt(char* position, const char* key, std::int64_t value, ErrdataGrowFn grow,
                     void* context);

/// Inserts "key":value with an unsigned decimal value; null when the free room is short.
char* errdata_addUInt(char* position, const char* key, std::uint64_t value);
/// As above with a grow callback; null when growth fails.
char* errdata_addUInt(char* position, const char* key, std::uint64_t value, ErrdataGrowFn grow,
                      void* context);

/// Inserts "key":{} and returns the position of the new object's closing brace; null when the
/// free room is short.
char* errdata_openObject(char* position, const char* key);
/// As above with a grow callback; null when growth fails.
char* errdata_openObject(char* position, const char* key, ErrdataGrowFn grow, void* context);

/// Leaves a nested object: returns the byte after its closing brace (null for null).
char* errdata_closeObject(char* position);

/// Position of the value of the first top-level member named `key` (case-sensitive, whole key);
/// null when the text is not an object, lacks the key, or is malformed before it.
const char* errdata_findMember(const char* text, const char* key);

/// When `value` is a string: its raw (still escaped) content, its length in `rawLength`;
/// otherwise `defaultValue` and its length.
const char* errdata_getString(const char* value, const char* defaultValue, std::size_t* rawLength);

/// Decodes the escapes of `raw` into `out` (room for rawLength + 1 bytes) and terminates it;
/// false on a broken escape, with what was decoded before it kept.
bool errdata_unescape(const char* raw, std::size_t rawLength, char* out);

/// When `value` is a number: its value truncated toward zero (saturated to the 64-bit range);
/// otherwise `defaultValue`.
std::int64_t errdata_getInt(const char* value, std::int64_t defaultValue);

/// Position of the closing bracket of the top-level object or array starting `text`; null when
/// the text starts with neither '{' nor '[' or is malformed.
const char* errdata_findEnd(const char* text);
/// As above for a writable text.
char* errdata_findEnd(char* text);
