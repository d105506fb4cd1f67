#include "qx/dsc/osdep/RealTimeKernel.h"

#include "qx/dsc/osdep/RetryOnEintr.h"
#include "qx/dsc/osdep/SleepMilliseconds.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace qx::dsc::osdep {

namespace {

const char kRealTimeFlagPath[] = "/sys/kernel/realtime";

// Plain zero-initialised atomics: usable before main, without a constructor that could run late.
std::atomic<bool> cachedAnswer{false};
std::atomic<bool> answerDone{false};
std::atomic<std::uint64_t> spinWord{0};
std::atomic<int> overrideMode{static_cast<int>(RealTimeOverride::None)};
std::atomic<const char*> flagPath{kRealTimeFlagPath};

// Takes the spin word, backing off with a growing sleep while another caller holds it.
void TakeSpinWord() {
    std::uint32_t backoff = 0;
    for (;;) {
        std::uint64_t expected = 0;
        if (spinWord.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            return;
        }
        SleepMilliseconds(backoff);
        if (backoff < 100) {
            ++backoff;
        }
    }
}

} // namespace

bool ReadRealTimeFlag(const char* path) {
    const int fd = RetryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    char byte = 0;
    const ssize_t count = RetryOnEintr([&] { return ::read(fd, &byte, 1); });
    // Linux releases the descriptor even when close reports EINTR, so it is never repeated.
    ::close(fd);
    return count == 1 && byte == '1';
}

bool IsRealTimeKernel() {
    switch (static_cast<RealTimeOverride>(overrideMode.load(std::memory_order_acquire))) {
    case RealTimeOverride::RealTime:
        return true;
    case RealTimeOverride::NotRealTime:
        return false;
    case RealTimeOverride::None:
        break;
    }
    if (answerDone.load(std::memory_order_acquire)) {
        return cachedAnswer.load(std::memory_order_relaxed);
    }
    // One caller computes; the others wait for the spin word until it is done.
    TakeSpinWord();
    if (!answerDone.load(std::memory_order_relaxed)) {
        cachedAnswer.store(ReadRealTimeFlag(flagPath.load(std::memory_order_relaxed)),
                           std::memory_order_relaxed);
        answerDone.store(true, std::memory_order_release);
    }
    spinWord.exchange(0, std::memory_order_release);
    return cachedAnswer.load(std::memory_order_relaxed);
}

void SetRealTimeKernelOverride(RealTimeOverride value) {
    overrideMode.store(static_cast<int>(value), std::memory_order_release);
}

void SetRealTimeFlagPathForTests(const char* path) {
    // Under the spin word, so that no question in flight caches the old file's answer afterwards.
    TakeSpinWord();
    flagPath.store(path != nullptr ? path : kRealTimeFlagPath, std::memory_order_relaxed);
    answerDone.store(false, std::memory_order_relaxed);
    spinWord.exchange(0, std::memory_order_release);
}

} // namespace qx::dsc::osdep
