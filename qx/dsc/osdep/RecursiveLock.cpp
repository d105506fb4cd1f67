#include "qx/dsc/osdep/RecursiveLock.h"

#include "qx/dsc/osdep/RealTimeKernel.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace qx::dsc::osdep {

// The owner is read by threads that do not hold the mutex (Unlock from a stranger), hence atomic;
// depth is touched only by the owner.
struct RecursiveLock::Record {
    std::atomic<pthread_t> owner{0};
    pthread_mutex_t mutex;
    std::int32_t depth = 0;
    int protocol = PTHREAD_PRIO_NONE;
};

RecursiveLock::RecursiveLock() : record_(std::make_unique<Record>()) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if (IsRealTimeKernel()) {
        // Keeps a low-priority holder from starving a real-time waiter.
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    }
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    // Read back from the attributes the mutex is made with, not assumed from the request.
    pthread_mutexattr_getprotocol(&attributes, &record_->protocol);
    pthread_mutex_init(&record_->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

RecursiveLock::~RecursiveLock() {
    pthread_mutex_destroy(&record_->mutex);
}

int RecursiveLock::Protocol() const noexcept {
    return record_->protocol;
}

void RecursiveLock::Lock() noexcept {
    pthread_mutex_lock(&record_->mutex);
    record_->owner.store(pthread_self(), std::memory_order_relaxed);
    ++record_->depth;
}

void RecursiveLock::Unlock() noexcept {
    const pthread_t owner = record_->owner.load(std::memory_order_relaxed);
    // An owner of 0 means free; a stranger's Unlock must not release the holder's mutex.
    if (owner == 0 || !pthread_equal(owner, pthread_self())) {
        return;
    }
    if (record_->depth > 0) {
        --record_->depth;
    }
    if (record_->depth == 0) {
        record_->owner.store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&record_->mutex);
}

} // namespace qx::dsc::osdep
