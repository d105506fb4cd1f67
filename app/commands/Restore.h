#pragma once

#include "app/CommandLine.h"

#include <cstdint>
#include <string>

/// "--restore ARCHIVE": puts the items an archive's manifest records back where they came from
/// (ARCHIVE: a path, an archive's name as "--list" shows it, or "latest"); with
/// RestoreMode::ShowOnly it only shows what it would put back where. Returns an exit status.
/// With OutputFormat::Json (ShowOnly only) it shows one JSON document instead of prose.
[[nodiscard]] std::int32_t RestoreArchive(const std::string& archive, RestoreMode mode,
                                          OutputFormat format);
