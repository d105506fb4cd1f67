#pragma once

#include "qx/dsc/StringBase.h"
#include "qxhtl/err/Array.h"
#include "qxhtl/err/ByteString.h"
#include "qxhtl/err/Status.h"

#include <cstdint>
#include <string>

namespace qxsysq {

/// Error code of a relocation provider that reported failure.
inline constexpr std::int32_t kRelocationFailed = -52006;
/// Error code of a standard directory name that is not in the table.
inline constexpr std::int32_t kUnknownStandardDirectory = -52008;

/// The relocation provider's function: fills `buffer` (of `size` bytes) with the directory for
/// `name` and returns > 0, returns 0 to keep the default, < 0 on failure.
using RelocateFn = int (*)(const char* name, char* buffer, int size);

/// One standard directory: its name, built-in default and current value.
struct StdPathEntry {
    qxerr::ByteString name;
    qxerr::ByteString defaultValue;
    qxerr::ByteString value;
};

/// The process's standard directory table.
struct StdPathTable {
    RelocateFn relocate = nullptr; // valid only while the table is being built
    qxerr::Array<StdPathEntry> entries;
};

/// The table, built on first use (in practice during static initialisation); never throws.
/// Entries may be incomplete when the build failed; lookups then report the build's error.
const StdPathTable& getStdPathTable() noexcept;

/// Copies the value of the standard directory `name` (exact, case-sensitive) into `value`.
/// Does nothing when `status` holds an error; merges a failed build's error into `status`;
/// sets -52008 for an unknown name. `value` is left unchanged on any failure.
void getStandardDirectory(const char* name, qxerr::ByteString& value,
                          qxerr::Status& status) noexcept;

/// The "sharedstatedir" directory as UTF-8 bytes; throws qxerr::Exception when the lookup fails.
std::string getSharedStateDirUtf8();
/// The "datarootdir" directory as UTF-8 bytes; throws qxerr::Exception when the lookup fails.
std::string getDataRootDirUtf8();

/// The "sharedstatedir" directory (default "/var/lib") as FromNativeName reads its bytes, so that
/// any directory name survives; throws qxerr::Exception when the lookup fails.
qx::dsc::WString getSharedStateDir();
/// The "datarootdir" directory (default "/usr/share"), read as above; throws qxerr::Exception
/// when the lookup fails.
qx::dsc::WString getDataRootDir();

} // namespace qxsysq
