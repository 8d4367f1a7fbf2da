// The replaced allocator: each call goes to glibc's own functions and is
// counted on the way.
#include "counting_allocator.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> watchedAllocations{0};
// pthread_self() reads the thread's own control block: no allocation, and
// valid on every thread from its first instruction, unlike thread_local data.
std::atomic<pthread_t> watchedThread{};
std::atomic<bool> watching{false};

void *counted(void *pointer)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (watching.load(std::memory_order_relaxed) &&
        pthread_equal(pthread_self(), watchedThread.load(std::memory_order_relaxed)) != 0)
        watchedAllocations.fetch_add(1, std::memory_order_relaxed);
    return pointer;
}

// operator new's allocation, counted; null when the heap is exhausted. No
// exception is thrown here, so the nothrow forms need no handler at all.
void *allocate(std::size_t size, std::size_t alignment = 0)
{
    if (size == 0)
        size = 1;
    void *pointer = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size)
                                                          : __libc_malloc(size);
    return pointer == nullptr ? nullptr : counted(pointer);
}

void *newOrThrow(std::size_t size, std::size_t alignment = 0)
{
    void *pointer = allocate(size, alignment);
    if (pointer == nullptr)
        throw std::bad_alloc();
    return pointer;
}

} // namespace

// The C allocator, for every library in the process.
extern "C" {
void *malloc(std::size_t size)
{
    return counted(__libc_malloc(size));
}
void *calloc(std::size_t count, std::size_t size)
{
    return counted(__libc_calloc(count, size));
}
void *realloc(void *pointer, std::size_t size)
{
    return counted(__libc_realloc(pointer, size));
}
void *memalign(std::size_t alignment, std::size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    void *pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr)
        return ENOMEM;
    *out = counted(pointer);
    return 0;
}
void free(void *pointer)
{
    __libc_free(pointer);
}
}

// Every replaceable form of operator new and delete.
void *operator new(std::size_t size)
{
    return newOrThrow(size);
}
void *operator new[](std::size_t size)
{
    return newOrThrow(size);
}
void *operator new(std::size_t size, std::align_val_t alignment)
{
    return newOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return newOrThrow(size, static_cast<std::size_t>(alignment));
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void *pointer) noexcept
{
    __libc_free(pointer);
}
void operator delete[](void *pointer) noexcept
{
    __libc_free(pointer);
}
void operator delete(void *pointer, std::size_t) noexcept
{
    __libc_free(pointer);
}
void operator delete[](void *pointer, std::size_t) noexcept
{
    __libc_free(pointer);
}
void operator delete(void *pointer, std::align_val_t) noexcept
{
    __libc_free(pointer);
}
void operator delete[](void *pointer, std::align_val_t) noexcept
{
    __libc_free(pointer);
}
void operator delete(void *pointer, std::size_t, std::align_val_t) noexcept
{
    __libc_free(pointer);
}
void operator delete[](void *pointer, std::size_t, std::align_val_t) noexcept
{
    __libc_free(pointer);
}

namespace countingAllocator {

std::uint64_t total()
{
    return allocations.load();
}

void watchThisThread()
{
    watchedThread.store(pthread_self());
    watchedAllocations.store(0);
    watching.store(true);
}

std::uint64_t onWatchedThread()
{
    return watchedAllocations.load();
}

} // namespace countingAllocator
