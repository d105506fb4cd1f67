/*
 * Builds every location from two standard directories: the data directory, backup root and history
 * log chain below the shared state directory, and the store sits under public application data;
 * the boot paths come out as native bytes.
 */
#include "app/Locations.h"

#include "qx/dsc/osdep/FileName.h"
#include "qx/dsc/osdep/LogFile.h"
#include "qx/dsc/osdep/path.h"
#include "qxsysq/stdpath.h"

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

WString ToolDataDirectory() {
    return osdep::CombinePath(qxsysq::getSharedStateDir(), WString(L"resetqxconfig"));
}

WString BackupRootDirectory() {
    return osdep::CombinePath(ToolDataDirectory(), WString(L"ResetConfigs"));
}

WString HistoryLogPath() {
    return osdep::CombinePath(BackupRootDirectory(), WString(kHistoryLogName));
}

WString StoreDirectory() {
    return osdep::CombinePath(osdep::GetPublicAppDataDirectory(), WString(L"zrs"));
}

// The data directory has no trailing "/", so one is added before the name.
NString BootScriptPath() {
    NString path = osdep::ToNativeName(ToolDataDirectory());
    path.Append("/");
    path.Append(kBootScriptName);
    return path;
}

NString BootUnitPath() {
    NString path(kBootUnitDirectory);
    path.Append(kBootUnitName);
    return path;
}

std::string NativeBytes(const WString& path) {
    const NString native = osdep::ToNativeName(path);
    return std::string(native.Data(), native.Size());
}

// Stops at one byte, so "///" becomes "/", never an empty string.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}
