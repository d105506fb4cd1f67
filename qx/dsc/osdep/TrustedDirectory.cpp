#include "qx/dsc/osdep/TrustedDirectory.h"

#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/path.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::dsc::osdep {

NString UntrustedDirectoryReason(const WString& path) {
    return UntrustedDirectoryReason(path, ::geteuid());
}

NString UntrustedDirectoryReason(const WString& path, uid_t owner) {
    const NString native = NativeEntryPath(path);
    struct stat info {};
    if (RetryOnEintr([&] { return ::lstat(native.Data(), &info); }) == -1) {
        return NString(std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return NString("is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return NString("is not a directory");
    }
    if (info.st_uid != owner) {
        return NString(("is owned by user " + std::to_string(info.st_uid)).c_str());
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return NString("is writable by group or others");
    }
    return NString();
}

} // namespace qx::dsc::osdep
