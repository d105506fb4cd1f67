#pragma once

namespace qx::dsc::osdep {

/// From now on SIGINT, SIGTERM and SIGHUP only record that the run must stop (system calls they
/// interrupt are repeated where the program waits, and fail where it reads the console), SIGPIPE
/// is ignored, so that a console that went away cannot end the run midway, and SIGCHLD takes its
/// default action (an ignored one inherited from the caller would have the children reaped unseen
/// and every command's exit code reported as a failure). Never throws.
void CatchInterruptions() noexcept;

/// The signal that asked the run to stop, 0 while none did. Async-signal-safe.
int InterruptingSignal() noexcept;

} // namespace qx::dsc::osdep
