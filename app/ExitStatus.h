#pragma once

#include <cstdint>

// The program's exit statuses; README lists them for administrators.

/// Everything asked for was done (for "--status": a reset is pending).
inline constexpr std::int32_t kExitSuccess = 0;
/// A command that changes the system was started without superuser rights.
inline constexpr std::int32_t kExitNotSuperuser = 1;
/// The command line was refused; nothing was done.
inline constexpr std::int32_t kExitUsage = 2;
/// "--status" or "--cancel" found no pending reset.
inline constexpr std::int32_t kExitNothingPending = 3;
/// A restore was refused and nothing was changed (archive missing, damaged or unsafe, or a reset
/// pending).
inline constexpr std::int32_t kExitRestoreRefused = 4;
/// The backup failed (a restore: the backup of what it would overwrite; nothing was restored).
inline constexpr std::int32_t kExitBackupFailed = 5;
/// The backup succeeded but another step failed; for "--dry-run": a real run would not fully
/// succeed.
inline constexpr std::int32_t kExitStepFailed = 6;
/// An unexpected failure escaped (sysexits' EX_SOFTWARE).
inline constexpr std::int32_t kExitInternalError = 70;
/// Another run holds the lock (sysexits' EX_TEMPFAIL: try again later).
inline constexpr std::int32_t kExitBusy = 75;
/// The operator declined.
inline constexpr std::int32_t kExitDeclined = 125;
