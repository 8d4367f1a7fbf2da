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

#ifdef _WIN32
class SetUpLock {
public:
    constexpr SetUpLock() = default;
    SetUpLock(const SetUpLock &) = delete;
    SetUpLock &operator=(const SetUpLock &) = delete;

    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using SetUpLock = std::mutex; // its constructor is constexpr
#endif

} // namespace dunvarre::managed
