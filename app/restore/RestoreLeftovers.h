#pragma once

#include "app/JsonOutput.h"
#include "app/restore/RestorePlan.h"

#include <cstdint>
#include <string>
#include <vector>

/// A name a restore staged beside a path it writes and that is still there: left by a restore
/// that was killed, or what stood at a path and could not be put back. Only the operator removes
/// it: it may hold the only copy of that data.
struct RestoreLeftover {
    enum class Kind { Directory, File, Link, Other };
    /// Its path (bytes).
    std::string path;
    Kind kind = Kind::Other;
    /// Entries below it (a directory's).
    std::uint64_t entries = 0;
    /// Bytes of the regular files at and below it.
    std::uint64_t bytes = 0;
    /// What could not be examined, as display text; empty when everything was counted.
    std::string problem;
};

/// The names starting with kRestoreStagePrefix beside the places a restore writes: in the store
/// directory of `scope` (beside "Data" and "DataDictionaries") and in the parent of each
/// configured path, each directory looked at once, in path order. Removes nothing. Directories
/// that cannot be read are passed over. Throws only std::bad_alloc.
std::vector<RestoreLeftover> FindRestoreLeftovers(const RestoreScope& scope);

/// Prints, when there are any, the leftovers of the scope the configuration names now: a heading,
/// what each holds, and how to remove it by hand. Nothing when there are none. Throws only
/// std::bad_alloc.
void PrintRestoreLeftovers();

/// The leftovers PrintRestoreLeftovers shows, as a JSON array: {"path", "kind" ("directory",
/// "file", "link", "other"), "entries" and "bytes" (null where the prose gives none), "problem"}.
/// Throws only std::bad_alloc.
Json RestoreLeftoversJson();
