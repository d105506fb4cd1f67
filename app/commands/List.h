#pragma once

#include "app/CommandLine.h"
#include "app/JsonOutput.h"

#include <cstdint>

/// "--list": the archives, newest first, with time, size and item count, as prose or as one JSON
/// document. kExitStepFailed when the backup root cannot be read.
[[nodiscard]] std::int32_t ListArchives(OutputFormat format);

/// The archives of the backup root, one line each, as "--list" shows them; false when the root
/// cannot be read.
bool PrintArchiveList();

/// Puts "backup_root" and "archives" into `document` as "--list --json" has them; false when the
/// root cannot be read.
bool PutArchiveList(Json& document);
