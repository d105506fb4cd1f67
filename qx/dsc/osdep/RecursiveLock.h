#pragma once

#include "qx/dsc/Noncopyable.h"

#include <memory>

namespace qx::dsc::osdep {

/// A mutex that its owning thread may take again; every Lock needs one Unlock on the same thread.
/// On a real-time kernel it uses priority inheritance. Neither copied nor assigned.
class RecursiveLock : private Noncopyable {
public:
    /// Creates the mutex; results of the mutex calls are ignored, so it never throws except
    /// std::bad_alloc.
    RecursiveLock();
    /// Destroys the mutex; it must not be held.
    ~RecursiveLock();

    /// Blocks until the calling thread holds the lock; never throws.
    void Lock() noexcept;
    /// Releases one level of the calling thread's hold; from a thread that does not hold the lock
    /// it does nothing. Never throws.
    void Unlock() noexcept;

    /// The protocol the mutex was made with: PTHREAD_PRIO_INHERIT on a real-time kernel, else
    /// PTHREAD_PRIO_NONE. Never throws.
    int Protocol() const noexcept;

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

/// Holds a RecursiveLock for the lifetime of the guard, so that every way out of a scope,
/// exceptions included, releases it.
class ScopedLock : private Noncopyable {
public:
    /// Takes `lock`; never throws.
    explicit ScopedLock(RecursiveLock& lock) noexcept : lock_(lock) { lock_.Lock(); }
    /// Releases the level taken by the constructor.
    ~ScopedLock() { lock_.Unlock(); }

private:
    RecursiveLock& lock_;
};

} // namespace qx::dsc::osdep
