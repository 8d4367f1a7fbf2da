// No heap allocation on the frame path. This binary replaces malloc and its
// kin and every operator new, counts each call, and lets many frames pass
// through the native service and the library: after the first frame the
// count must not move. Native only: a sanitizer or a managed runtime brings
// allocators of its own.
#include "dunvarre.h"

#include <vantel/oskelin_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<std::uint64_t> allocations{0};

void *counted(void *pointer)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return pointer;
}

void *newOrThrow(std::size_t size, std::size_t alignment = 0)
{
    if (size == 0)
        size = 1;
    void *pointer = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size)
                                                           : __libc_malloc(size);
    if (pointer == nullptr)
        throw std::bad_alloc();
    return counted(pointer);
}

} // namespace

// The C allocator, for every library in the process.
extern "C" {
void *malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void *calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void *realloc(void *pointer, std::size_t size) { return counted(__libc_realloc(pointer, size)); }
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
void free(void *pointer) { __libc_free(pointer); }
}

// Every replaceable form of operator new and delete.
void *operator new(std::size_t size) { return newOrThrow(size); }
void *operator new[](std::size_t size) { return newOrThrow(size); }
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
    try {
        return newOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void *pointer) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void *pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete(void *pointer, std::size_t, std::align_val_t) noexcept
{
    __libc_free(pointer);
}
void operator delete[](void *pointer, std::size_t, std::align_val_t) noexcept
{
    __libc_free(pointer);
}

namespace {

namespace control = vantel::control;

constexpr std::uint64_t framesToPass = 100000;

std::atomic<std::uint64_t> framesSeen{0};
std::atomic<std::uint64_t> allocationsAtFirstFrame{0};
std::atomic<std::uint64_t> allocationsAtLastFrame{0};
std::atomic<std::uint64_t> lastFrame{framesToPass};

// Reads the count at the first and at the last frame, on the capture thread:
// the window between covers every thread of the process.
void DUNVARRE_CALL countingCallback(char *, std::int32_t, std::int32_t, std::int32_t,
                                    std::int32_t)
{
    const std::uint64_t frame = framesSeen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (frame == 1)
        allocationsAtFirstFrame = allocations.load();
    else if (frame == lastFrame.load(std::memory_order_relaxed))
        allocationsAtLastFrame = allocations.load();
}

class AllocationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        control::reset();
        framesSeen = 0;
        lastFrame = framesToPass;
        setFrameArrivedCallback(countingCallback);
        ASSERT_EQ(init(), 1);
    }
    void TearDown() override
    {
        setFrameArrivedCallback(nullptr);
        control::reset();
    }
};

} // namespace

TEST_F(AllocationTest, NoneWhileTheCaptureThreadDeliversFrames)
{
    struct Case {
        double framesPerSecond;
        std::uint64_t frames;
    };
    // Unpaced, and paced (the thread waits for each frame's time).
    for (const Case c : {Case{0.0, framesToPass}, Case{2000.0, 200}}) {
        SCOPED_TRACE(c.framesPerSecond);
        framesSeen = 0;
        lastFrame = c.frames;
        control::setFrameFormat({1920, 1080, 24});
        control::setFrameRate(c.framesPerSecond);
        startCapture();
        while (framesSeen.load() < c.frames) // spinning allocates nothing
            std::this_thread::yield();
        stopCapture();
        const std::uint64_t during = allocationsAtLastFrame - allocationsAtFirstFrame;
        std::printf("allocations while %llu frames passed the capture thread (%g/s): %llu\n",
                    static_cast<unsigned long long>(c.frames - 1), c.framesPerSecond,
                    static_cast<unsigned long long>(during));
        EXPECT_EQ(during, 0u);
    }
}

TEST_F(AllocationTest, NoneWhileFramesAreDeliveredOnTheCallersThread)
{
    static char pixels[64];
    ASSERT_TRUE(control::deliverFrame(pixels, 64, 4, 4, 32)); // the first frame
    const std::uint64_t before = allocations.load();
    for (std::uint64_t i = 1; i < framesToPass; ++i)
        control::deliverFrame(pixels, 64, 4, 4, 32);
    const std::uint64_t during = allocations.load() - before;
    std::printf("allocations while %llu frames passed the caller's thread: %llu\n",
                static_cast<unsigned long long>(framesToPass - 1),
                static_cast<unsigned long long>(during));
    EXPECT_EQ(during, 0u);
    EXPECT_EQ(framesSeen.load(), framesToPass);
}

// The counter itself works: a plain new is seen.
TEST_F(AllocationTest, TheCounterSeesAnAllocation)
{
    const std::uint64_t before = allocations.load();
    auto *volatile probe = new int(1);
    delete probe;
    void *volatile block = std::malloc(16);
    std::free(block);
    EXPECT_EQ(allocations.load() - before, 2u);
}
