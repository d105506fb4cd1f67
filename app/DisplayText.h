#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>
#include <string>
#include <string_view>

// Names as bytes (std::string) beside the wide paths of the support library, and both as the
// console and the history log show them.

/// The name `bytes` as shown: UTF-8, a byte that is not UTF-8 as "\xNN" (ToDisplayText).
std::string DisplayBytes(std::string_view bytes);
/// `text` as shown (ToDisplayText).
std::string DisplayText(const qx::dsc::WString& text);
/// The wide form of the name `bytes` (FromNativeName).
qx::dsc::WString WideName(std::string_view bytes);
/// The wide form of the name `bytes` (FromNativeName).
qx::dsc::WString WideName(const qx::dsc::NString& bytes);

/// "1 entry", "2 entries": `count` and the word in its number.
std::string Counted(std::uint64_t count, const char* one, const char* many);

/// A name or path of any of the system's forms as the console and the history log show it.
std::string Shown(std::string_view bytes);
/// A name or path of any of the system's forms as the console and the history log show it.
std::string Shown(const qx::dsc::NString& bytes);
/// A name or path of any of the system's forms as the console and the history log show it.
std::string Shown(const qx::dsc::WString& text);

/// `bytes` for people: "512 B", "1.2 KiB", "40.0 MiB", "3.1 GiB" (whole tenths, rounded half
/// up, never "1024.0" of a unit).
std::string HumanSize(std::uint64_t bytes);
