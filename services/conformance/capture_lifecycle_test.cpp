// What hosts rely on from the capture service behind the entry points:
// stopCapture() as the point after which no delivery runs, stopping from
// inside a delivery, one capture however often it is started, and a test
// pattern that moves.
#include "support/service_fixture.h"

#include <atomic>

using CaptureLifecycleTest = ServiceTest;

namespace {

std::atomic<bool> inDelivery{false};
std::atomic<int> slowDeliveries{0};

void DUNVARRE_CALL slowCallback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    inDelivery = true;
    slowDeliveries.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    inDelivery = false;
}

std::atomic<int> framesBeforeStop{0};

void DUNVARRE_CALL stoppingCallback(char *, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    framesBeforeStop.fetch_add(1);
    stopCapture();
}

} // namespace

TEST_F(CaptureLifecycleTest, StopCaptureReturnsOnlyAfterTheLastDelivery)
{
    service.setFrameRate(0);
    setFrameArrivedCallback(slowCallback);
    ASSERT_EQ(init(), 1);
    for (int round = 0; round < 5; ++round) {
        const int before = slowDeliveries.load();
        startCapture();
        ASSERT_TRUE(eventually([before] { return slowDeliveries.load() != before; }));
        stopCapture();
        EXPECT_FALSE(inDelivery.load()) << "round " << round;
    }
}

TEST_F(CaptureLifecycleTest, StopCaptureFromInsideADeliveryEndsCapture)
{
    framesBeforeStop = 0;
    ASSERT_NO_FATAL_FAILURE(captureTo(stoppingCallback, 0));
    ASSERT_TRUE(eventually([] { return framesBeforeStop.load() != 0; }));
    stopCapture(); // joins the capture thread that stopped itself
    EXPECT_EQ(framesBeforeStop.load(), 1);

    // Capture starts again as usual.
    setFrameArrivedCallback(RecorderA::callback);
    startCapture();
    EXPECT_TRUE(RecorderA::waitFor(10));
    stopCapture();
}

TEST_F(CaptureLifecycleTest, StartCaptureWhileCapturingChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(captureTo(RecorderA::callback, 200));
    startCapture();
    ASSERT_TRUE(RecorderA::waitFor(20));
    stopCapture();
    const std::uint64_t afterStop = RecorderA::count;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RecorderA::count, afterStop); // one stop ended the one capture thread
}

TEST_F(CaptureLifecycleTest, ConsecutiveFramesDiffer)
{
    static std::vector<char> firstFrame;
    static std::atomic<int> differing{0};
    firstFrame.clear();
    differing = 0;
    const FrameArrivedCallback comparing = [](char *data, std::int32_t length, std::int32_t,
                                              std::int32_t, std::int32_t) {
        if (firstFrame.empty())
            firstFrame.assign(data, data + length);
        else if (!std::equal(firstFrame.begin(), firstFrame.end(), data))
            differing.fetch_add(1);
    };
    ASSERT_NO_FATAL_FAILURE(captureTo(comparing, 0));
    EXPECT_TRUE(eventually([] { return differing.load() >= 3; }));
    stopCapture();
}
