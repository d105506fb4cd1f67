#include "app/LinuxFileDeletionOnRebootHelper.h"

#include "app/Core.h"
#include "qx/dsc/Exception.h"
#include "qx/dsc/osdep/ExternalApplication.h"
#include "qx/dsc/osdep/path.h"

#include <cstring>

using qx::dsc::NString;
using qx::dsc::WString;
namespace osdep = qx::dsc::osdep;

namespace {

const char kScriptPath[] = "/var/tmp/reset-qx-config-reboot-script";
const char kUnitDirectory[] = "/etc/systemd/system/";
const char kUnitName[] = "reset-qx-config-init.service";

// Execute for the owner only: root runs it through bash at boot, nobody else reads it.
constexpr std::uint32_t kScriptMode = 0100;
constexpr std::uint32_t kUnitMode = 0644;

bool WriteText(osdep::NewFile& file, const NString& text) {
    return file.Write(text.Data(), text.Size());
}

// The bash text that stands for `path` between double quotes.
NString QuoteForScript(const NString& path) {
    NString quoted;
    for (const char* c = path.Data(); c != path.End(); ++c) {
        // Inside double quotes bash still expands these four; a backslash makes each literal.
        if (*c == '"' || *c == '$' || *c == '`' || *c == '\\') {
            quoted.Append(1, '\\');
        }
        quoted.Append(1, *c);
    }
    return quoted;
}

} // namespace

LinuxFileDeletionOnRebootHelper::LinuxFileDeletionOnRebootHelper() {
    try {
        script = std::make_unique<osdep::NewFile>(WString(kScriptPath), kScriptMode);
        scriptFailed = !WriteText(*script, NString("#!/bin/bash\n"));
    } catch (const qx::dsc::exception::Exception&) {
        scriptFailed = true;
    }
}

LinuxFileDeletionOnRebootHelper::~LinuxFileDeletionOnRebootHelper() = default;

void LinuxFileDeletionOnRebootHelper::AddPath(const NString& path) {
    if (!script || scriptFailed) {
        scriptFailed = true;
        return;
    }
    NString line("rm -rf \"");
    line.Append(QuoteForScript(path));
    line.Append("\"\n");
    scriptFailed = !WriteText(*script, line);
}

void LinuxFileDeletionOnRebootHelper::AddService(const NString& name) {
    services.push_back(name);
}

std::int32_t LinuxFileDeletionOnRebootHelper::Finish() {
    bool complete = script && !scriptFailed;
    if (complete) {
        NString closing("systemctl disable ");
        closing.Append(kUnitName);
        closing.Append("\nrm -f ");
        closing.Append(kUnitDirectory);
        closing.Append(kUnitName);
        closing.Append("\nrm -f ");
        closing.Append(kScriptPath);
        closing.Append("\n");
        complete = WriteText(*script, closing);
    }
    // A failed close may have lost the script's end.
    if (script) {
        complete = script->Close() && complete;
    }
    const NString unitPath = osdep::CombinePath(NString(kUnitDirectory), NString(kUnitName));
    if (complete) {
        NString unit("[Unit]\nDescription = Run script on Reboot\n");
        if (!services.empty()) {
            unit.Append("Before=");
            for (const NString& service : services) {
                unit.Append(service);
                unit.Append(" ");
            }
            unit.Append("\n");
        }
        unit.Append("[Service]\nType=oneshot\nExecStart=/bin/bash ");
        unit.Append(kScriptPath);
        unit.Append("\n[Install]\nWantedBy=multi-user.target");
        try {
            osdep::NewFile unitFile(WString(unitPath), kUnitMode);
            complete = WriteText(unitFile, unit) && unitFile.Close();
        } catch (const qx::dsc::exception::Exception&) {
            complete = false;
        }
        if (!complete) {
            // A partial unit must not run at boot.
            try {
                osdep::DeleteFile(WString(unitPath), true);
            } catch (const qx::dsc::exception::Exception&) {
            }
        }
    }
    if (!complete) {
        return StatusFailure;
    }
    osdep::CommandLineApplication systemctl(WString(), osdep::ExternalApplication::Vfork);
    (void)systemctl.Run(WString(), std::vector<WString>{WString(L"systemctl"), WString(L"enable"),
                                                        WString(L"-q"), WString(kUnitName)});
    return 0;
}
