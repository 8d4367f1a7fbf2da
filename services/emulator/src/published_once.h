// One object per process behind an atomic pointer, made by the first call
// that needs it, with no lock and no static's guard: a fork can land at any
// instant, and a child must never find either left taken or "in progress".
#pragma once

#include <atomic>

namespace vantel::emulator {

// The object in `slot`, made now if there is none yet. Threads that race to
// make it each make one; the one published first is kept by all of them.
template <typename T>
T &publishedOnce(std::atomic<T *> &slot)
{
    T *current = slot.load(std::memory_order_acquire);
    if (current == nullptr) {
        auto *made = new T;
        if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel))
            current = made;
        else
            delete made; // never used: another thread's came first
    }
    return *current;
}

// In a forked child: a fresh object in place of the one the fork copied,
// which may hold a lock of a thread that is not in the child. A slot still
// empty stays empty: the child makes its own at its first call.
template <typename T>
void renewPublished(std::atomic<T *> &slot)
{
    if (slot.load(std::memory_order_relaxed) != nullptr)
        slot.store(new T, std::memory_order_release);
}

} // namespace vantel::emulator
