#pragma once

#include "qx/dsc/StringBase.h"

#include <vector>

/// The values of `section` in every "qx-resetqxconfig/*.ini" file under "datarootdir", files in
/// name order and values in entry order. Unreadable files contribute nothing; a failed directory
/// lookup or search throws.
std::vector<qx::dsc::WString> LoadConfigurationValues(const qx::dsc::NString& section);

/// The configured files to back up and remove: the "Paths" values.
std::vector<qx::dsc::WString> GetConfiguredPaths();

/// The configured units to stop first: the "Services" values.
std::vector<qx::dsc::WString> GetConfiguredServices();
