// The lock that guards the managed set-up, constant-initialised so that the
// first call may come from any thread at any time: a slim reader/writer lock
// on Windows (kernel32 only, no thread library in Dunvarre.dll), a std::mutex
// elsewhere.
#pragma once

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <mutex>
#endif

namespace dunvarre::managed {

class SetUpLock {
public:
    constexpr SetUpLock() = default;
    SetUpLock(const SetUpLock &) = delete;
    SetUpLock &operator=(const SetUpLock &) = delete;

#ifdef _WIN32
    void lock()
    {
        AcquireSRWLockExclusive(&lock_);
    }
    void unlock()
    {
        ReleaseSRWLockExclusive(&lock_);
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    void lock()
    {
        lock_.lock();
    }
    void unlock()
    {
        lock_.unlock();
    }

private:
    std::mutex lock_;
#endif
};

} // namespace dunvarre::managed
