#pragma once

#include "app/History.h"
#include "app/JsonOutput.h"
#include "app/reset/LinuxFileDeletionOnRebootHelper.h"
#include "qx/dsc/StringBase.h"

#include <optional>
#include <string>
#include <vector>

// The one view of a reset scheduled for the next boot, shared by every command.

/// The boot-time cleanup as it is installed.
using Pending = LinuxFileDeletionOnRebootHelper::Pending;

/// Whether a file of the boot-time cleanup (unit or script) is in place; looked at, never
/// followed.
bool ResetLooksPending();

/// The installed boot-time cleanup (this program's unit and script, an older version's script);
/// nothing when none of it is there.
std::optional<Pending> ReadInstalledPending(LinuxFileDeletionOnRebootHelper::EnablementQuery query);

/// "the unit /etc/...: reason": a file of the cleanup that could not be read or understood.
std::string FileProblem(const char* what, const qx::dsc::NString& path,
                        const qx::dsc::NString& problem);

/// Prints what is pending, or what is left of a cleanup that is not; `outcome`, when given, is
/// what the last run's cleanup did at a boot.
void PrintPending(const std::optional<Pending>& pending, const qx::dsc::NString& unitPath,
                  const std::optional<CleanupOutcome>& outcome);

/// Puts what PrintPending shows into `document` as "--status --json" has it: "pending", "since",
/// "unit", "script", "backup", "removals", "services", "leftovers", "last_cleanup".
void PutPendingJson(Json& document, const std::optional<Pending>& pending,
                    const qx::dsc::NString& unitPath, const std::optional<CleanupOutcome>& outcome);

/// The services the run whose script is installed at this program's place stopped, as its
/// archive's manifest records them, each once; nothing when it cannot tell.
std::optional<std::vector<qx::dsc::NString>> ManifestServices(const Pending& pending);

/// The services stopped by the run whose boot-time script is installed (pending or left
/// incomplete), as its archive's manifest records them, in order, each once; empty when none is
/// installed, or its script or manifest cannot be read. Asks systemctl nothing. Never throws.
std::vector<std::string> StoppedServicesOfPendingReset() noexcept;
