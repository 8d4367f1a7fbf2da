// The callback slot and the relay, driven through the service's own delivery.
#include "support/service_fixture.h"

#include <climits>
#include <thread>

using FramePathTest = ServiceTest;

TEST_F(FramePathTest, FiveValuesReachTheCallbackUnchanged)
{
    static char pixels[16];
    const Frame cases[] = {
        {pixels, 16, 4, 1, 32},                      // an ordinary frame
        {nullptr, 0, 0, 0, 0},                       // null data, zero length
        {pixels, -1, -2, -3, -4},                    // negative integers
        {pixels + 3, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}, // extremes
        {nullptr, 16, 640, 480, 24},                 // null data with a length
    };
    setFrameArrivedCallback(RecorderA::callback);
    ASSERT_EQ(init(), 1);
    for (const Frame &frame : cases) {
        RecorderA::clear();
        ASSERT_TRUE(service.deliverFrame(frame.data, frame.length, frame.width, frame.height,
                                         frame.bits));
        EXPECT_EQ(RecorderA::recorded(), std::vector<Frame>{frame})
            << "length " << frame.length << " width " << frame.width;
    }
}

TEST_F(FramePathTest, ReplacingTheCallbackSendsLaterFramesOnlyToTheNewOne)
{
    ASSERT_EQ(init(), 1);
    setFrameArrivedCallback(RecorderA::callback);
    service.deliverFrame(nullptr, 1, 1, 1, 1);
    setFrameArrivedCallback(RecorderB::callback);
    service.deliverFrame(nullptr, 2, 2, 2, 2);
    service.deliverFrame(nullptr, 3, 3, 3, 3);

    EXPECT_EQ(RecorderA::recorded(), (std::vector<Frame>{{nullptr, 1, 1, 1, 1}}));
    EXPECT_EQ(RecorderB::recorded(), (std::vector<Frame>{{nullptr, 2, 2, 2, 2}, {nullptr, 3, 3, 3, 3}}));
}

TEST_F(FramePathTest, AnEmptySlotDropsFrames)
{
    ASSERT_EQ(init(), 1);
    // Never set, then set and cleared again: the relay is registered and
    // called, but nothing reaches the host.
    EXPECT_TRUE(service.deliverFrame(nullptr, 1, 1, 1, 1));
    setFrameArrivedCallback(RecorderA::callback);
    setFrameArrivedCallback(RecorderA::callback); // the same again changes nothing
    service.deliverFrame(nullptr, 2, 2, 2, 2);
    setFrameArrivedCallback(nullptr);
    EXPECT_TRUE(service.deliverFrame(nullptr, 3, 3, 3, 3));

    EXPECT_EQ(RecorderA::recorded(), (std::vector<Frame>{{nullptr, 2, 2, 2, 2}}));
}

TEST_F(FramePathTest, ACallbackSetBeforeInitReceivesCapturedFramesOnTheServiceThread)
{
    setFrameArrivedCallback(RecorderA::callback);
    ASSERT_EQ(init(), 1);
    startCapture();
    ASSERT_TRUE(RecorderA::waitFor(3));
    stopCapture();

    const Frame first = RecorderA::recorded().front();
    EXPECT_NE(first.data, nullptr);
    EXPECT_EQ(first.width, 640);
    EXPECT_EQ(first.height, 480);
    EXPECT_EQ(first.bits, 24);
    EXPECT_EQ(first.length, 640 * 480 * 3);
    EXPECT_NE(RecorderA::thread(), std::this_thread::get_id());
}

TEST_F(FramePathTest, TheSlotSurvivesShutdownAndANewInit)
{
    setFrameArrivedCallback(RecorderA::callback);
    ASSERT_EQ(init(), 1);
    shutdown();
    EXPECT_FALSE(service.deliverFrame(nullptr, 1, 1, 1, 1)); // the service forgot the relay

    ASSERT_EQ(init(), 1);
    service.setFrameRate(0);
    startCapture();
    EXPECT_TRUE(RecorderA::waitFor(100));
    shutdown();
}

TEST_F(FramePathTest, EveryFrameReachesExactlyOneCallbackWhileTheyAreSwapped)
{
    service.setFrameFormat(8, 8, 8);
    service.setFrameRate(0); // unpaced: as many frames as the host takes
    setFrameArrivedCallback(RecorderA::callback);
    ASSERT_EQ(init(), 1);
    const std::uint64_t deliveredBefore = service.framesDelivered();
    startCapture();

    // At least 20000 swaps, and on until both callbacks have had frames: the
    // capture thread may start late (it does under Wine).
    std::thread swapper([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 20000 || RecorderA::count == 0 || RecorderB::count == 0; ++i) {
            setFrameArrivedCallback(i % 2 == 0 ? RecorderB::callback : RecorderA::callback);
            if (std::chrono::steady_clock::now() > deadline)
                break;
        }
    });
    swapper.join();
    stopCapture();
    EXPECT_GT(RecorderA::count, 0u);
    EXPECT_GT(RecorderB::count, 0u);

    const std::uint64_t delivered = service.framesDelivered() - deliveredBefore;
    EXPECT_GT(delivered, 0u);
    EXPECT_EQ(RecorderA::count + RecorderB::count, delivered);
}
