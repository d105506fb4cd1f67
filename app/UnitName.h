#pragma once

#include "qx/dsc/StringBase.h"

/// Whether `name` is a unit name systemd accepts and that names one unit only: at most 255
/// characters of letters, digits and ":-_.\", at most one "@" (a template or an instance), a name
/// before the type that does not start with "-" (it would read as an option) or "@", and a known
/// unit type suffix (".service", ".socket", ".target" and the rest). Patterns, blanks, control
/// characters and anything outside ASCII are refused.
bool IsValidUnitName(const qx::dsc::WString& name);
