#include "qx/dsc/osdep/Interruption.h"

#include <csignal>
#include <initializer_list>

namespace qx::dsc::osdep {

namespace {

volatile std::sig_atomic_t interruptingSignal = 0;

extern "C" void RecordInterruption(int signal) {
    // The first signal says why the run stopped; a second one changes nothing.
    if (interruptingSignal == 0) {
        interruptingSignal = signal;
    }
}

} // namespace

void CatchInterruptions() noexcept {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, nullptr);
    struct sigaction action {};
    action.sa_handler = RecordInterruption;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read of the console returns, so that no question waits on.
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int InterruptingSignal() noexcept {
    return interruptingSignal;
}

} // namespace qx::dsc::osdep
