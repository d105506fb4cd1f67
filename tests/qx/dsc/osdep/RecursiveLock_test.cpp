/*
 * Tests RecursiveLock and ScopedLock once with plain mutexes and once with priority-inheriting
 * ones, chosen by SetRealTimeKernelOverride before each lock is made. Contender runs a second
 * thread that blocks in Lock. The tests watch whether it gets through while the owner still holds
 * or has released the lock. Nesting must balance and an Unlock from a non-owner or on a free lock
 * does nothing. ScopedLock releases during unwinding, and a lock's protocol is fixed when it is
 * constructed.
 */
#include "qx/dsc/osdep/RecursiveLock.h"

#include "qx/dsc/osdep/RealTimeKernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace qx::dsc::osdep {
namespace {

using namespace std::chrono_literals;

// A thread that takes the lock, reports it, and releases it when told.
class Contender {
public:
    explicit Contender(RecursiveLock& lock)
        : thread_([this, &lock] {
              lock.Lock();
              acquired_ = true;
              while (!release_) {
                  std::this_thread::sleep_for(1ms);
              }
              lock.Unlock();
          }) {}
    // The thread can only return once it holds and releases the lock. A Contender must therefore
    // be destroyed after the owner has let go, or join never returns; every test declares it after
    // the lock and unlocks first.
    ~Contender() {
        release_ = true;
        thread_.join();
    }
    // Whether the lock was taken within `patience`.
    bool AcquiredWithin(std::chrono::milliseconds patience) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // Polls every millisecond until acquired_ is set or the deadline passes, then reports the
        // last value.
        while (!acquired_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return acquired_;
    }

private:
    std::atomic<bool> acquired_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// Every case runs with plain mutexes and with the priority-inheriting ones of a real-time kernel.
class RecursiveLockTest : public ::testing::TestWithParam<RealTimeOverride> {
protected:
    void SetUp() override { SetRealTimeKernelOverride(GetParam()); }
    void TearDown() override { SetRealTimeKernelOverride(RealTimeOverride::None); }
};

TEST_P(RecursiveLockTest, NestedLocksHoldUntilTheLastUnlock) {
    RecursiveLock lock;
    lock.Lock();
    lock.Lock();
    lock.Unlock();
    Contender other(lock);
    // A short 100 ms wait stands for "still blocked", and the later 10 s wait allows for a slow
    // machine.
    EXPECT_FALSE(other.AcquiredWithin(100ms)) << "one Unlock of two released the lock";
    lock.Unlock();
    EXPECT_TRUE(other.AcquiredWithin(10s));
}

TEST_P(RecursiveLockTest, UnlockFromAStrangerIsIgnored) {
    RecursiveLock lock;
    lock.Lock();
    std::thread stranger([&lock] {
        // Two Unlocks from a thread that never locked must leave the owner's hold and count
        // untouched.
        lock.Unlock();
        lock.Unlock();
    });
    stranger.join();
    Contender other(lock);
    EXPECT_FALSE(other.AcquiredWithin(100ms)) << "a stranger's Unlock released the lock";
    // The owner's single Unlock still balances its single Lock.
    lock.Unlock();
    EXPECT_TRUE(other.AcquiredWithin(10s));
}

TEST_P(RecursiveLockTest, UnlockOfAFreeLockIsIgnored) {
    RecursiveLock lock;
    // Unlocking a free lock must not leave a negative count that a later Lock would cancel out.
    lock.Unlock();
    lock.Lock();
    Contender other(lock);
    EXPECT_FALSE(other.AcquiredWithin(100ms));
    lock.Unlock();
    EXPECT_TRUE(other.AcquiredWithin(10s));
}

TEST_P(RecursiveLockTest, ScopedLockReleasesOnException) {
    RecursiveLock lock;
    try {
        // Two nested ScopedLocks: unwinding must run both destructors and bring the count back to
        // zero.
        ScopedLock outer(lock);
        ScopedLock inner(lock);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    Contender other(lock);
    EXPECT_TRUE(other.AcquiredWithin(10s));
}

TEST_P(RecursiveLockTest, PriorityInheritanceOnlyOnARealTimeKernel) {
    RecursiveLock lock;
    if (GetParam() == RealTimeOverride::RealTime) {
        EXPECT_EQ(lock.Protocol(), PTHREAD_PRIO_INHERIT)
            << "a low-priority holder could starve a real-time waiter";
    } else {
        EXPECT_EQ(lock.Protocol(), PTHREAD_PRIO_NONE);
    }
    // The protocol chosen at construction is recorded before the override is flipped to the
    // opposite kernel.
    const int made = lock.Protocol();
    SetRealTimeKernelOverride(GetParam() == RealTimeOverride::RealTime
                                  ? RealTimeOverride::NotRealTime
                                  : RealTimeOverride::RealTime);
    RecursiveLock other;
    EXPECT_EQ(lock.Protocol(), made) << "the protocol is fixed when the mutex is made";
    EXPECT_NE(other.Protocol(), made) << "each lock asks for the kernel's answer when made";
}

INSTANTIATE_TEST_SUITE_P(Kernels, RecursiveLockTest,
                         ::testing::Values(RealTimeOverride::NotRealTime,
                                           RealTimeOverride::RealTime),
                         [](const ::testing::TestParamInfo<RealTimeOverride>& info) {
                             // Test names end in Plain or RealTime instead of a parameter index.
                             return info.param == RealTimeOverride::RealTime ? "RealTime" : "Plain";
                         });

} // namespace
} // namespace qx::dsc::osdep
