// Drives the boot-time deletion on its own, for tests inside the sandbox:
//   schedule_deletion [--service NAME | PATH]...
// starts a script, records the services, schedules the paths (UTF-8) and finishes; the exit
// status is 0, or 1 when Finish reported a failure.
#include "app/LinuxFileDeletionOnRebootHelper.h"

#include <cstring>

int main(int argc, char** argv) {
    LinuxFileDeletionOnRebootHelper helper;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
            helper.AddService(qx::dsc::NString(argv[++i]));
        } else {
            helper.AddPath(qx::dsc::NString(argv[i]));
        }
    }
    return helper.Finish() < 0 ? 1 : 0;
}
