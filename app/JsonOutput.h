#pragma once

#include "qx/dsc/StringBase.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// The machine-readable documents of --json: their one JSON type, names that survive whatever
// their bytes, and the one way they are written.

/// A JSON value whose objects keep their fields in the order they were put in.
using Json = nlohmann::ordered_json;

/// The format version every document carries as "format".
inline constexpr int kJsonFormat = 1;

/// Whether `bytes` are valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

/// Puts the name `bytes` into `object` as `key` (display text, as the console shows it) and,
/// only when `bytes` are not valid UTF-8, as `key` + "_bytes" (an array of the byte values).
void PutName(Json& object, const std::string& key, std::string_view bytes);
/// PutName for a name held as bytes.
void PutName(Json& object, const std::string& key, const qx::dsc::NString& bytes);
/// PutName for a wide path: its native bytes.
void PutName(Json& object, const std::string& key, const qx::dsc::WString& path);

/// {"path": ..., ["path_bytes": ...]} for the path `bytes`.
Json PathObject(std::string_view bytes);

/// A new document: {"format": 1, "command": `command`}.
Json NewDocument(const char* command);

/// `text` as a JSON string, or null when it is empty.
Json TextOrNull(const std::string& text);

/// Writes `document` on standard output on one line (compact), followed by a line end, and
/// flushes.
void PrintJson(const Json& document);
