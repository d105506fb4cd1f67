#pragma once

#include "app/restore/RestorePlan.h"
#include "qx/dsc/StringBase.h"

#include <functional>
#include <string>
#include <vector>

/// What the backup made before a restore.
struct RestoreBackup {
    enum class Result { NothingThere, Archived, Failed };
    Result result = Result::NothingThere;
    /// The new archive (Archived).
    qx::dsc::WString archive;
    /// What failed, as display text (Failed).
    std::string failure;
};

/// Backs up what the items of `plan` would replace (those present now) as an archive of its own
/// in the backup root "ResetConfigs" of the tool's data directory `dataDirectory` (both checked
/// as a reset checks them), laid out as a reset's: a time-stamped run directory (0700) with
/// the store directories as "Data/" and "DataDictionaries/", each configured file under its name
/// (or an identifier and its name when that is taken) and the manifest, which records
/// `stoppedServices`; zipped with links as links under umask 077, read back and checked, the run
/// directory then removed (kept when the archive failed). Pruning keeps the five newest archives,
/// and always the new one and `restoredArchive`; the new archive never takes the name of one
/// already there. Notes for the history log (entries left out, copy failures) go to `note`; the
/// archive's own failures are said on standard error as a reset says them. Throws only
/// std::bad_alloc.
RestoreBackup BackUpBeforeRestore(const RestorePlan& plan, const qx::dsc::WString& dataDirectory,
                                  const qx::dsc::WString& restoredArchive,
                                  const std::vector<std::string>& stoppedServices,
                                  const std::function<void(const std::string&)>& note);
