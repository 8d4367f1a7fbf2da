// No managed allocation on the frame path of the managed build on Windows:
// the bytes of the managed heap that the service's capture thread allocated
// over its frame loop (the service's delivery, the delegate's call into
// native code, the relay and the host's callback), and the collections of
// the youngest generation while frames flow, which any allocation per frame
// would fill within these many frames. Each case runs capture once before
// it is measured: the first frame on the path compiles the delegate's call
// stub, once per process.
//
// The native heap is not counted here: the counting allocator replaces
// glibc's, and the Linux managed build's allocation test counts the native
// side of the same path.
#include "support/clr_control.h"
#include "support/service_fixture.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

std::atomic<std::uint64_t> framesSeen{0};

void DUNVARRE_CALL countingCallback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    framesSeen.fetch_add(1, std::memory_order_relaxed);
}

// Capture from start to stop, `frames` frames at least.
void capture(std::uint64_t frames)
{
    framesSeen = 0;
    startCapture();
    while (framesSeen.load() < frames) // spinning calls nothing of the runtime
        std::this_thread::yield();
    stopCapture();
}

std::int64_t youngCollections()
{
    return clr_control::count(clr_control::control().youngCollections, "youngCollections");
}

std::int64_t captureLoopAllocatedBytes()
{
    return clr_control::count(clr_control::control().captureLoopAllocatedBytes,
                              "captureLoopAllocatedBytes");
}

using ClrAllocationTest = ServiceTest;

} // namespace

TEST_F(ClrAllocationTest, NoneOnTheManagedHeapWhileTheCaptureThreadDeliversFrames)
{
    struct Case {
        const char *name;
        double framesPerSecond;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"unpaced", 0.0, 500'000},
        {"paced", 2000.0, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.setFrameFormat(1920, 1080, 24);
        service.setFrameRate(c.framesPerSecond);
        setFrameArrivedCallback(countingCallback);
        ASSERT_EQ(init(), 1);
        capture(100);

        const std::int64_t collectionsBefore = youngCollections();
        capture(c.frames);
        const std::int64_t collections = youngCollections() - collectionsBefore;
        const std::int64_t managedBytes = captureLoopAllocatedBytes();
        std::printf("%llu frames or more (%g/s): %lld managed bytes, %lld nursery collections\n",
                    static_cast<unsigned long long>(c.frames), c.framesPerSecond,
                    static_cast<long long>(managedBytes), static_cast<long long>(collections));
        EXPECT_EQ(managedBytes, 0);
        EXPECT_EQ(collections, 0);
        service.reset();
    }
}

// The count works on this runtime: a managed array made by the capture
// thread in its loop (a managed call from inside the host's callback returns
// one) is seen.
TEST_F(ClrAllocationTest, TheCountSeesAnAllocation)
{
    static constexpr auto allocatingCallback = [](char *, std::int32_t, std::int32_t, std::int32_t,
                                                  std::int32_t) {
        if (framesSeen.fetch_add(1) == 0)
            serviceControl().calls();
    };
    service.setFrameRate(0);
    setFrameArrivedCallback(+allocatingCallback);
    ASSERT_EQ(init(), 1);
    capture(10);
    EXPECT_GT(captureLoopAllocatedBytes(), 0);
}
