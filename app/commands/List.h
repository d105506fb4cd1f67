#pragma once

#include <cstdint>

/// "--list": the archives, newest first, with time, size and item count. kExitStepFailed when
/// the backup root cannot be read.
[[nodiscard]] std::int32_t ListArchives();

/// The archives of the backup root, one line each, as "--list" shows them; false when the root
/// cannot be read.
bool PrintArchiveList();
