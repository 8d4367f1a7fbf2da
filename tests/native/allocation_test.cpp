// No heap allocation on the frame path. This binary replaces malloc and its
// kin and every operator new (support/counting_allocator.cpp), counts each
// call, and lets many frames pass through the native service and the
// library: after the first frame the count must not move, on any thread.
// The managed build's counterpart is managed/allocation_test.cpp.
#include "dunvarre.h"
#include "support/allocation_window.h"

#include <vantel/oskelin_control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

namespace control = vantel::control;

constexpr std::uint64_t framesToPass = 100000;

using allocationWindow::framesSeen;

class AllocationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        control::reset();
        allocationWindow::open(framesToPass);
        setFrameArrivedCallback(allocationWindow::callback);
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
        const char *name;
        double framesPerSecond;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"unpaced", 0.0, framesToPass},
        {"paced: the thread waits for each frame's time", 2000.0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        allocationWindow::open(c.frames);
        control::setFrameFormat({1920, 1080, 24});
        control::setFrameRate(c.framesPerSecond);
        startCapture();
        allocationWindow::waitUntilClosed();
        stopCapture();
        const std::uint64_t during = allocationWindow::everywhere();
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
    const std::uint64_t before = countingAllocator::total();
    for (std::uint64_t i = 1; i < framesToPass; ++i)
        control::deliverFrame(pixels, 64, 4, 4, 32);
    const std::uint64_t during = countingAllocator::total() - before;
    std::printf("allocations while %llu frames passed the caller's thread: %llu\n",
                static_cast<unsigned long long>(framesToPass - 1),
                static_cast<unsigned long long>(during));
    EXPECT_EQ(during, 0u);
    EXPECT_EQ(framesSeen.load(), framesToPass);
}

// The counter itself works: a plain new is seen.
TEST_F(AllocationTest, TheCounterSeesAnAllocation)
{
    const std::uint64_t before = countingAllocator::total();
    auto *volatile probe = new int(1);
    delete probe;
    void *volatile block = std::malloc(16);
    std::free(block);
    EXPECT_EQ(countingAllocator::total() - before, 2u);
}
