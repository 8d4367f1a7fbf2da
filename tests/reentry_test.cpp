// A host callback that calls back into the library on the capture thread,
// and frames that reach the relay when nothing should receive them.
#include "support/reentry.h"

// What the contract promises for the calls from inside the callback whose
// effect is the library's: the slot, and registering the relay again. (What
// stopping and starting there does is the service's: services/conformance.)
TEST_F(ReentryTest, CallsFromInsideTheCallbackOnTheCaptureThread)
{
    const Case cases[] = {
        {"setFrameArrivedCallback(other)", [] { setFrameArrivedCallback(RecorderB::callback); },
         Later::otherCallback, true},
        {"setFrameArrivedCallback(NULL)", [] { setFrameArrivedCallback(nullptr); }, Later::nobody,
         true},
        {"init()", [] { init(); }, Later::sameCallback, true},
    };
    for (const Case &c : cases)
        ASSERT_NO_FATAL_FAILURE(checkCallFromInsideTheCallback(c));
}

// A service may still hold the relay's address and call it late: after
// shutdown, or once the host has emptied the slot. The relay then calls
// nothing, and goes back to work as soon as a callback is set.
TEST_F(ReentryTest, LateFramesAfterShutdownOrAnEmptiedSlotCallNothing)
{
    ASSERT_EQ(init(), 1);
    const auto relay = reinterpret_cast<FrameArrivedCallback>(service.registeredAddresses().back());
    shutdown();
    relay(nullptr, 1, 1, 1, 1); // the slot was never set

    setFrameArrivedCallback(RecorderA::callback);
    setFrameArrivedCallback(nullptr);
    relay(nullptr, 2, 2, 2, 2); // set and emptied again

    setFrameArrivedCallback(RecorderA::callback);
    relay(nullptr, 3, 3, 3, 3);
    EXPECT_EQ(RecorderA::recorded(), (std::vector<Frame>{{nullptr, 3, 3, 3, 3}}));
}
