#pragma once

#include "qx/dsc/StringBase.h"

#include <functional>
#include <vector>

/// How the values of a section are read from the file's bytes.
enum class ValueDecoding {
    /// File names: every byte kept, as FromNativeName reads it.
    FileName,
    /// UTF-8 text; a value that is not UTF-8 is left out.
    Utf8Text,
};

/// Whether every reset configuration file could be read to its end.
enum class ConfigurationRead { Complete, Incomplete };

/// The values of `section` in every "qx-resetqxconfig/*.ini" file under "datarootdir", files in
/// name order and values in entry order, decoded as `decoding` says. Unreadable files contribute
/// nothing; a file that is not a regular file (a FIFO, a directory, a link to a device) is not
/// read at all, and a value that cannot be decoded is left out alone: each is described by a
/// history-log line added to `notes` when given. A file that cannot be opened or read to its end
/// is named there too and makes `*read` Incomplete when given. A failed directory lookup or
/// search (a directory that exists but cannot be read included) throws.
std::vector<qx::dsc::WString> LoadConfigurationValues(const qx::dsc::NString& section,
                                                      ValueDecoding decoding,
                                                      std::vector<qx::dsc::WString>* notes,
                                                      ConfigurationRead* read = nullptr);

/// Hands the values LoadConfigurationValues would list to `visit` one at a time, in the same
/// order, without holding them all; `visit` may throw, which ends the walk.
void ForEachConfigurationValue(const qx::dsc::NString& section, ValueDecoding decoding,
                               std::vector<qx::dsc::WString>* notes,
                               const std::function<void(qx::dsc::WString&&)>& visit,
                               ConfigurationRead* read = nullptr);

/// The configured files to back up and remove: the "Paths" values, byte-exact.
std::vector<qx::dsc::WString> GetConfiguredPaths(std::vector<qx::dsc::WString>* notes = nullptr);

/// GetConfiguredPaths one value at a time.
void ForEachConfiguredPath(std::vector<qx::dsc::WString>* notes,
                           const std::function<void(qx::dsc::WString&&)>& visit,
                           ConfigurationRead* read = nullptr);
/// The configured units to stop first: the "Services" values that are UTF-8.
std::vector<qx::dsc::WString> GetConfiguredServices(std::vector<qx::dsc::WString>* notes = nullptr,
                                                    ConfigurationRead* read = nullptr);
