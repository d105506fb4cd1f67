#pragma once

#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/NewFile.h"

#include <cstdint>
#include <memory>
#include <vector>

/// Collects what the next boot must remove: the boot-time script of removal lines, and the
/// services its one-shot unit must run before.
class LinuxFileDeletionOnRebootHelper {
public:
    /// Starts a fresh boot-time script holding only its first line; never throws (a script that
    /// could not be created makes Finish fail).
    LinuxFileDeletionOnRebootHelper();
    LinuxFileDeletionOnRebootHelper(const LinuxFileDeletionOnRebootHelper&) = delete;
    LinuxFileDeletionOnRebootHelper& operator=(const LinuxFileDeletionOnRebootHelper&) = delete;
    virtual ~LinuxFileDeletionOnRebootHelper();

    /// Appends the removal of `path` (the bytes the kernel knows it by) to the script, quoted so
    /// that bash removes exactly that path.
    void AddPath(const qx::dsc::NString& path);
    /// Orders the boot-time unit before the service `name`; duplicates are kept.
    void AddService(const qx::dsc::NString& name);
    /// Completes and closes the script, writes the unit and enables it. Returns 0, or
    /// StatusFailure when the script or the unit could not be written completely; the unit is
    /// then neither left behind nor enabled.
    std::int32_t Finish();

private:
    std::unique_ptr<qx::dsc::osdep::NewFile> script;
    std::vector<qx::dsc::NString> services;
    bool scriptFailed = false;
};
