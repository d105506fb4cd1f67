#pragma once

#include "qx/dsc/StringBase.h"

#include <string>

// Where the tool keeps its files and finds the store; every command asks here.

/// The history log's name in the backup root.
inline constexpr wchar_t kHistoryLogName[] = L"ResetHistory.log";
/// The boot-time script's name in the tool's data directory.
inline constexpr char kBootScriptName[] = "reset-qx-config-reboot-script";
/// The directory of the boot-time unit, ending in "/".
inline constexpr char kBootUnitDirectory[] = "/etc/systemd/system/";
/// The boot-time unit's name.
inline constexpr char kBootUnitName[] = "reset-qx-config-init.service";
/// Where older versions put the boot-time script: a folder any user can write, so that a unit
/// still naming it runs whatever someone put there.
inline constexpr char kOlderBootScriptPath[] = "/var/tmp/reset-qx-config-reboot-script";

/// The tool's data directory ("resetqxconfig" under the standard directory "sharedstatedir"),
/// without a trailing "/". Throws what the standard directory lookup throws.
qx::dsc::WString ToolDataDirectory();
/// The backup root holding the archives and the history log ("ResetConfigs" there), without a
/// trailing "/".
qx::dsc::WString BackupRootDirectory();
/// The history log in the backup root.
qx::dsc::WString HistoryLogPath();
/// The configuration store ("zrs" under the public application data directory), without a
/// trailing "/".
qx::dsc::WString StoreDirectory();
/// The boot-time script's path, bytes.
qx::dsc::NString BootScriptPath();
/// The boot-time unit's path, bytes.
qx::dsc::NString BootUnitPath();

/// `path`'s bytes as the system takes them.
std::string NativeBytes(const qx::dsc::WString& path);
/// `path` without its trailing "/"s ("/" stays).
std::string WithoutTrailingSlashes(std::string path);
