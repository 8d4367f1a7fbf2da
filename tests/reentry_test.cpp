// A host callback that calls back into the library on the capture thread,
// and frames that reach the relay when nothing should receive them.
#include "support/service_fixture.h"

#include <atomic>

class ReentryTest : public ServiceTest {
protected:
    // Tiny frames, unpaced, to `callback`: many frames in little time.
    void captureUnpacedTo(FrameArrivedCallback callback)
    {
        service.setFrameFormat(8, 8, 8);
        service.setFrameRate(0);
        setFrameArrivedCallback(callback);
        ASSERT_EQ(init(), 1);
        startCapture();
    }
};

namespace {

enum class Reentry {
    replaceCallback,
    clearCallback,
    stopCapture,
    stopThenStartCapture,
    startCapture,
    shutdown,
    init,
    shutdownThenInit,
};

std::atomic<Reentry> action{Reentry::stopCapture};
std::atomic<int> reentrantCalls{0};
std::atomic<bool> actionReturned{false};

// Calls back into the library on its first frame, then only counts.
void DUNVARRE_CALL reentrantCallback(char *, std::int32_t, std::int32_t, std::int32_t,
                                     std::int32_t)
{
    if (reentrantCalls.fetch_add(1) != 0)
        return;
    switch (action.load()) {
    case Reentry::replaceCallback: setFrameArrivedCallback(RecorderB::callback); break;
    case Reentry::clearCallback: setFrameArrivedCallback(nullptr); break;
    case Reentry::stopCapture: stopCapture(); break;
    case Reentry::stopThenStartCapture: stopCapture(); startCapture(); break;
    case Reentry::startCapture: startCapture(); break;
    case Reentry::shutdown: shutdown(); break;
    case Reentry::init: init(); break;
    case Reentry::shutdownThenInit: shutdown(); init(); break;
    }
    actionReturned = true;
}

} // namespace

// What the README's threading section promises for each call made from
// inside the callback.
TEST_F(ReentryTest, CallsFromInsideTheCallbackOnTheCaptureThread)
{
    enum class Later { sameCallback, otherCallback, nobody, captureEnded };
    struct Case {
        Reentry action;
        Later laterFrames;
        bool relayRegisteredAfter;
    };
    const Case cases[] = {
        {Reentry::replaceCallback, Later::otherCallback, true},
        {Reentry::clearCallback, Later::nobody, true},
        {Reentry::stopCapture, Later::captureEnded, true},
        {Reentry::stopThenStartCapture, Later::sameCallback, true},
        {Reentry::startCapture, Later::sameCallback, true},
        {Reentry::shutdown, Later::captureEnded, false},
        {Reentry::init, Later::sameCallback, true},
        {Reentry::shutdownThenInit, Later::captureEnded, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        freshStart();
        action = c.action;
        reentrantCalls = 0;
        actionReturned = false;
        ASSERT_NO_FATAL_FAILURE(captureUnpacedTo(reentrantCallback));

        ASSERT_TRUE(eventually([] { return actionReturned.load(); })) << "the call did not return";
        const std::uint64_t captured = service.framesDelivered();
        switch (c.laterFrames) {
        case Later::sameCallback:
            EXPECT_TRUE(eventually([] { return reentrantCalls.load() > 100; }));
            break;
        case Later::otherCallback:
            EXPECT_TRUE(RecorderB::waitFor(100));
            EXPECT_EQ(reentrantCalls.load(), 1);
            break;
        case Later::nobody:
            EXPECT_TRUE(eventually([&] { return service.framesDelivered() > captured + 100; }));
            EXPECT_EQ(reentrantCalls.load(), 1);
            break;
        case Later::captureEnded: {
            // The capture thread ends once the callback has returned: no
            // frame follows, though nobody outside has stopped it.
            // Only the count of that one frame may still follow `captured`.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_LE(service.framesDelivered(), captured + 1);
            EXPECT_EQ(reentrantCalls.load(), 1);
            break;
        }
        }
        stopCapture();
        EXPECT_EQ(service.deliverFrame(nullptr, 0, 0, 0, 0), c.relayRegisteredAfter);

        // Afterwards a plain start delivers again.
        setFrameArrivedCallback(RecorderA::callback);
        ASSERT_EQ(init(), 1);
        startCapture();
        EXPECT_TRUE(RecorderA::waitFor(3));
        stopCapture();
    }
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

namespace {

std::atomic<bool> restarting{false};
std::atomic<std::uint64_t> restartingFrames{0};

// Stops and at once restarts capture from inside every delivery.
void DUNVARRE_CALL restartingCallback(char *, std::int32_t, std::int32_t, std::int32_t,
                                      std::int32_t)
{
    restartingFrames.fetch_add(1);
    if (restarting.load()) {
        stopCapture();
        startCapture();
    }
}

} // namespace

// A callback that takes its own stops back must not hold a caller on another
// thread: stopCapture() there still ends capture and returns, startCapture()
// there returns (capture is on).
TEST_F(ReentryTest, ACallbackRestartingItselfHoldsNoOtherCallerUp)
{
    enum class Outside { stopCapture, startCapture, shutdown };
    for (const Outside outside : {Outside::stopCapture, Outside::startCapture, Outside::shutdown}) {
        SCOPED_TRACE(static_cast<int>(outside));
        freshStart();
        restartingFrames = 0;
        restarting = true;
        ASSERT_NO_FATAL_FAILURE(captureUnpacedTo(restartingCallback));
        ASSERT_TRUE(eventually([] { return restartingFrames.load() > 100; }));

        std::atomic<bool> returned{false};
        std::thread caller([&] {
            for (int i = 0; i < 50; ++i) { // many tries, to meet a stop in flight
                switch (outside) {
                case Outside::stopCapture: stopCapture(); startCapture(); break;
                case Outside::startCapture: startCapture(); break;
                case Outside::shutdown: shutdown(); init(); startCapture(); break;
                }
            }
            returned = true;
        });
        const bool inTime = eventually([&] { return returned.load(); });
        EXPECT_TRUE(inTime) << "the outside call did not return";
        restarting = false; // lets a stuck caller finish, so the test can end
        caller.join();
        stopCapture();
        const std::uint64_t stopped = restartingFrames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(restartingFrames.load(), stopped) << "a delivery ran after stopCapture()";
    }
}
