// Drives the boot-time deletion on its own, for tests inside the sandbox:
//   schedule_deletion [--service NAME | --archive PATH | --directory PATH | PATH]...
// records the services, the backup the script requires (an archive of its current size, or a
// directory) and the paths (bytes), then installs the cleanup with its script in
// /var/lib/resetqxconfig; the exit status is 0, or 1 when Finish reported a failure (its reason
// on standard error).
#include "app/reset/LinuxFileDeletionOnRebootHelper.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

using qx::dsc::NString;
using Kind = LinuxFileDeletionOnRebootHelper::BackupKind;

int main(int argc, char** argv) {
    LinuxFileDeletionOnRebootHelper helper;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
            helper.AddService(NString(argv[++i]));
        } else if (std::strcmp(argv[i], "--archive") == 0 && i + 1 < argc) {
            struct stat info {};
            ++i;
            if (stat(argv[i], &info) != 0) {
                std::perror(argv[i]);
                return 2;
            }
            helper.RequireBackup(NString(argv[i]), Kind::Archive,
                                 static_cast<std::uint64_t>(info.st_size));
        } else if (std::strcmp(argv[i], "--directory") == 0 && i + 1 < argc) {
            helper.RequireBackup(NString(argv[++i]), Kind::Directory, 0);
        } else {
            helper.AddPath(NString(argv[i]));
        }
    }
    if (helper.Finish(NString("/var/lib/resetqxconfig")) < 0) {
        std::fprintf(stderr, "%s\n", helper.FailureReason().Data());
        return 1;
    }
    return 0;
}
