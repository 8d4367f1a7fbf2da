// The callback slot and the relay, driven through the service's own delivery.
#include "support/service_fixture.h"

#include <climits>
#include <thread>

using FramePathTest = ServiceTest;

TEST_F(FramePathTest, FiveValuesReachTheCallbackUnchanged)
{
    static char pixels[16];
    struct Case {
        const char *name;
        Frame frame;
    };
    const Case cases[] = {
        {"an ordinary frame", {pixels, 16, 4, 1, 32}},
        {"null data, zero length", {nullptr, 0, 0, 0, 0}},
        {"negative integers", {pixels, -1, -2, -3, -4}},
        {"extremes", {pixels + 3, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}},
        {"null data with a length", {nullptr, 16, 640, 480, 24}},
    };
    setFrameArrivedCallback(RecorderA::callback);
    ASSERT_EQ(init(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecorderA::clear();
        ASSERT_TRUE(service.deliverFrame(c.frame.data, c.frame.length, c.frame.width,
                                         c.frame.height, c.frame.bits));
        EXPECT_EQ(RecorderA::recorded(), std::vector<Frame>{c.frame});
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
    EXPECT_EQ(RecorderB::recorded(),
              (std::vector<Frame>{{nullptr, 2, 2, 2, 2}, {nullptr, 3, 3, 3, 3}}));
}

// A frame that finds the slot empty (never set, or set and emptied again)
// reaches nobody, and the next callback set receives the frames after it:
// through the registered relay, and at the relay's address called late by a
// service that has been shut down and still holds it.
TEST_F(FramePathTest, AnEmptySlotDropsFrames)
{
    struct Case {
        const char *name;
        bool shutDown; // the frames come late, after shutdown
    };
    const Case cases[] = {
        {"through the service's delivery", false},
        {"at the relay's address after shutdown", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        freshStart();
        ASSERT_EQ(init(), 1);
        const auto relay =
            reinterpret_cast<FrameArrivedCallback>(service.registeredAddresses().back());
        if (c.shutDown)
            shutdown();
        const auto deliver = [&](std::int32_t value) {
            if (c.shutDown)
                relay(nullptr, value, value, value, value);
            else // the relay is registered and called, whatever the slot holds
                EXPECT_TRUE(service.deliverFrame(nullptr, value, value, value, value));
        };
        deliver(1); // never set
        setFrameArrivedCallback(RecorderA::callback);
        setFrameArrivedCallback(RecorderA::callback); // the same again changes nothing
        deliver(2);
        setFrameArrivedCallback(nullptr);
        deliver(3); // set and emptied again
        setFrameArrivedCallback(RecorderA::callback);
        deliver(4);

        EXPECT_EQ(RecorderA::recorded(),
                  (std::vector<Frame>{{nullptr, 2, 2, 2, 2}, {nullptr, 4, 4, 4, 4}}));
    }
}

// What the frames hold is the service's (services/conformance); the library
// starts no thread of its own, so they arrive on the service's.
TEST_F(FramePathTest, ACallbackSetBeforeInitReceivesCapturedFramesOnTheServiceThread)
{
    ASSERT_NO_FATAL_FAILURE(captureTo(RecorderA::callback, 30));
    ASSERT_TRUE(RecorderA::waitFor(3));
    stopCapture();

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

// A stop that fails inside the service leaves capture running, and the
// library cannot say so. What a host can rely on then: once the slot has been
// emptied, the frames the service goes on delivering reach no callback. (A
// delivery that had read the slot just before may still end in the old one;
// the count is taken once the capture thread has delivered past it.)
TEST_F(FramePathTest, AfterAFailedStopAnEmptiedSlotKeepsFramesFromTheOldCallback)
{
    ASSERT_NO_FATAL_FAILURE(captureTo(RecorderA::callback, 0));
    ASSERT_TRUE(RecorderA::waitFor(3));

    setFrameArrivedCallback(nullptr);
    service.failNext(ServiceOperation::stopCapture);
    stopCapture(); // fails in the service: capture goes on
    const auto deliveredPast = [&](std::uint64_t frames) {
        const std::uint64_t from = service.framesDelivered();
        return eventually([&] { return service.framesDelivered() > from + frames; });
    };
    ASSERT_TRUE(deliveredPast(10)) << "frames stopped although the service's stop failed";
    const std::uint64_t settled = RecorderA::count;
    ASSERT_TRUE(deliveredPast(1000));
    EXPECT_EQ(RecorderA::count, settled)
        << "frames reached the callback after the slot was emptied";
    stopCapture();
}
