#pragma once

/// From now on SIGINT, SIGTERM and SIGHUP only record that the run must stop (system calls they
/// interrupt are repeated where the program waits, and fail where it reads the console), and
/// SIGPIPE is ignored, so that a console that went away cannot end the run midway. Never throws.
void CatchInterruptions() noexcept;

/// The signal that asked the run to stop, 0 while none did. Async-signal-safe.
int InterruptingSignal() noexcept;
