#pragma once

#include "qx/dsc/StringBase.h"

#include <cstdint>

namespace qx::dsc::osdep {

/// A file written completely beside its final name and then renamed over it, so that the name
/// only ever shows the old content or the whole new one. A file never committed is removed by the
/// destructor. Neither copied nor moved.
class StagedFile {
public:
    /// Writes `content` into a new hidden file in the directory of `path` (created exclusively,
    /// never through a link, with exactly `mode`) and syncs it to disk. Throws InvalidArgument for
    /// a relative path, PosixError when any step fails (nothing is then left behind).
    StagedFile(const WString& path, const NString& content, std::uint32_t mode);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    /// Removes the new file unless it was committed.
    ~StagedFile();

    /// Renames the new file over `path` and syncs the directory. Throws PosixError (the new file
    /// then stays staged, and the destructor removes it).
    void Commit();

private:
    int directory_ = -1;
    NString name_;
    NString stagedName_;
    bool committed_ = false;
};

} // namespace qx::dsc::osdep
