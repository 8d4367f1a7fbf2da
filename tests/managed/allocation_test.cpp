// No allocation on the frame path of the managed build, on either side:
// - managed heap: the bytes the capture thread allocated over its frame
//   loop (the service's delivery, the delegate's call into native code, the
//   relay and the host's callback), and the nursery collections while frames
//   flow, since any managed allocation per frame fills the nursery within
//   these many frames;
// - native heap, where this binary replaces malloc and operator new
//   (support/counting_allocator.cpp, glibc's only): what the capture thread
//   allocates between its first and its last frame. Only that thread counts:
//   the runtime's own threads (the finalizer, the collector's workers)
//   allocate when they see fit, whatever the frames do.
// Each case runs capture once before it is measured: the first frame on
// the path compiles the delegate's call stub, once per process.
//
// Paced, the capture thread waits for each frame's time, and Mono 6.8
// allocates natively in every blocking wait of a managed thread (measured:
// WaitHandle.WaitOne with a timeout and Thread.Sleep once each, Monitor.Wait
// three times): that is the runtime's, between frames, not the frame path's,
// and no blocking wait of the runtime goes without it. A wait woken before
// its time waits again, so a frame may take more than one. So the native
// count is held to the service's count of its waits: 0 unpaced, where the
// capture thread does nothing but deliver, and one a wait paced.
#include "support/allocation_window.h"
#include "support/managed_fixture.h"
#include "support/service_fixture.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

using allocationWindow::framesSeen;

// Capture from start to stop, `frames` frames at least.
void capture(std::uint64_t frames)
{
    allocationWindow::open(frames);
    startCapture();
    allocationWindow::waitUntilClosed(); // spinning calls nothing of the runtime
    stopCapture();
}

#ifdef _WIN32
constexpr std::uint64_t unpacedFrames = 500'000; // under Wine, a slower loop
#else
constexpr std::uint64_t unpacedFrames = 2'000'000;
#endif

using ManagedAllocationTest = ManagedServiceTest;

} // namespace

TEST_F(ManagedAllocationTest, NoneWhileTheCaptureThreadDeliversFrames)
{
    struct Case {
        const char *name;
        double framesPerSecond;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"unpaced", 0.0, unpacedFrames},
        {"paced: each wait for a frame's time may allocate once", 2000.0, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.setFrameFormat(1920, 1080, 24);
        service.setFrameRate(c.framesPerSecond);
        setFrameArrivedCallback(allocationWindow::callback);
        ASSERT_EQ(init(), 1);
        capture(100);

        const std::int64_t collectionsBefore = managed::youngCollections();
        capture(c.frames);
        const std::int64_t collections = managed::youngCollections() - collectionsBefore;
        const std::int64_t managedBytes = managed::captureLoopAllocatedBytes();
        std::printf("%llu frames on the capture thread (%g/s): %lld managed bytes, %lld nursery "
                    "collections\n",
                    static_cast<unsigned long long>(c.frames - 1), c.framesPerSecond,
                    static_cast<long long>(managedBytes), static_cast<long long>(collections));
        EXPECT_EQ(managedBytes, 0);
        EXPECT_EQ(collections, 0);
#ifdef DUNVARRE_COUNTING_ALLOCATOR
        const std::uint64_t nativeOnCaptureThread = allocationWindow::onCaptureThreadAtLastFrame;
        const auto waits = static_cast<std::uint64_t>(managed::captureLoopWaits());
        std::printf("%llu native allocations there (%llu on all threads), %llu waits\n",
                    static_cast<unsigned long long>(nativeOnCaptureThread),
                    static_cast<unsigned long long>(allocationWindow::everywhere()),
                    static_cast<unsigned long long>(waits));
        EXPECT_LE(nativeOnCaptureThread, waits) << "more than one per wait";
#endif
        service.reset();
    }
}

// The counts themselves work: a native allocation on the watched thread is
// seen, and so is a managed array made by the capture thread in its loop
// (a managed call from inside the host's callback makes one).
TEST_F(ManagedAllocationTest, TheCountsSeeAllocations)
{
#ifdef DUNVARRE_COUNTING_ALLOCATOR
    countingAllocator::watchThisThread();
    auto *volatile probe = new int(1);
    delete probe;
    EXPECT_EQ(countingAllocator::onWatchedThread(), 1u);
#endif

    static constexpr auto allocatingCallback = [](char *, std::int32_t, std::int32_t, std::int32_t,
                                                  std::int32_t) {
        if (framesSeen.fetch_add(1) == 0)
            managed::allocateManaged();
    };
    service.setFrameRate(0);
    setFrameArrivedCallback(+allocatingCallback);
    ASSERT_EQ(init(), 1);
    capture(10);
    EXPECT_GT(managed::captureLoopAllocatedBytes(), 0);
}
