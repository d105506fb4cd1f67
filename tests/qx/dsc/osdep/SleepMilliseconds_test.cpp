/*
 * Checks that SleepMilliseconds sleeps for at least the time asked for, even when signals
 * interrupt it. It also checks that errno comes back unchanged. The first test sleeps on a thread
 * of its own, and the main thread sends that thread SIGUSR1 through a handler installed without
 * SA_RESTART. The second test times short sleeps, zero included.
 */
#include "qx/dsc/osdep/SleepMilliseconds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace qx::dsc::osdep {
namespace {

// The handler writes this counter, so it is atomic. The test reads it after join to confirm that
// at least one signal reached the sleeper.
std::atomic<int> signalsSeen{0};

void CountSignal(int) {
    signalsSeen.fetch_add(1);
}

// Installs a SIGUSR1 handler without SA_RESTART, so that the signal really interrupts the sleep.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // The old action is kept in previous_, so the destructor can put it back when the test
        // ends.
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST(SleepMillisecondsTest, SignalsDoNotShortenTheSleep) {
    InterruptingSignal handler;
    signalsSeen = 0;
    std::atomic<bool> sleeping{false};
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration elapsed{};
    std::thread sleeper([&] {
        sleeping = true;
        const auto start = std::chrono::steady_clock::now();
        SleepMilliseconds(800);
        elapsed = std::chrono::steady_clock::now() - start;
        done = true;
    });
    // Waits until the thread has started. The first signal then follows 100 ms later, well inside
    // the 800 ms sleep.
    while (!sleeping) {
        std::this_thread::yield();
    }
    // Interrupt it several times during the first part of the sleep.
    for (int i = 0; i < 4 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    EXPECT_GE(signalsSeen.load(), 1) << "the signal never reached the sleeping thread";
    // The 750 ms bound leaves some margin below 800. A sleep that returned at the first
    // interruption would end after about 100 ms, far below it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(750));
}

TEST(SleepMillisecondsTest, ShortSleepsAndZeroKeepErrno) {
    for (std::uint32_t ms : {0u, 1u, 20u}) {
        SCOPED_TRACE(ms);
        // ERANGE is a value the sleep has no reason to produce, so any change shows that the call
        // touched errno.
        errno = ERANGE;
        const auto start = std::chrono::steady_clock::now();
        SleepMilliseconds(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
        EXPECT_EQ(errno, ERANGE);
    }
}

} // namespace
} // namespace qx::dsc::osdep
