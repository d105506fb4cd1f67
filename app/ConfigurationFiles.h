#pragma once

#include "qx/dsc/StringBase.h"

#include <vector>

/// How the values of a section are read from the file's bytes.
enum class ValueDecoding {
    /// File names: every byte kept, as FromNativeName reads it.
    FileName,
    /// UTF-8 text; a value that is not UTF-8 throws InvalidSequence.
    Utf8Text,
};

/// The values of `section` in every "qx-resetqxconfig/*.ini" file under "datarootdir", files in
/// name order and values in entry order, decoded as `decoding` says. Unreadable files contribute
/// nothing; a failed directory lookup or search throws.
std::vector<qx::dsc::WString> LoadConfigurationValues(const qx::dsc::NString& section,
                                                      ValueDecoding decoding);

/// The configured files to back up and remove: the "Paths" values, byte-exact.
std::vector<qx::dsc::WString> GetConfiguredPaths();

/// The configured units to stop first: the "Services" values.
std::vector<qx::dsc::WString> GetConfiguredServices();
